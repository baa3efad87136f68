#!/usr/bin/env bash
# Installs a quorvel .deb in a fresh Debian 12 root and runs the installed
# server there on the packaged configuration. The root is made by
# debootstrap (minbase, with the package's dependencies) once and kept as a
# tarball in CACHE_DIR; the run itself happens in a mount and network
# namespace of its own, so the server listens on a loopback nobody else
# shares, and nothing stays mounted afterwards.
#   fresh_root.sh CACHE_DIR PACKAGE.deb REQUEST_DIR
# REQUEST_DIR holds login.xml and rows.xml, the request bodies to post; the
# replies and the facts the test checks are printed as "name: value" lines.
set -euo pipefail
cache=$1
deb=$(realpath "$2")
requests=$(realpath "$3")
here=$(cd "$(dirname "$0")" && pwd)

if [ "${FRESH_ROOT_INSIDE:-}" = 1 ]; then
  root=$cache
  inroot() { chroot "$root" "$@"; }
  mount -t proc proc "$root/proc"
  ip link set lo up
  export DEBIAN_FRONTEND=noninteractive
  cp "$deb" "$root/tmp/quorvel.deb"
  t=$SECONDS
  if ! inroot apt-get install -y --no-install-recommends /tmp/quorvel.deb >"$root/tmp/apt.log" 2>&1; then
    cat "$root/tmp/apt.log"
    exit 1
  fi
  echo "install-seconds: $((SECONDS - t))"
  echo "user: $(inroot getent passwd quorvel | cut -d: -f1,6,7)"
  for path in /var/lib/quorvel /var/log/quorvel /var/lib/quorvel/demo.db /etc/quorvel/quorvel.ini; do
    echo "owner $path: $(inroot stat -c '%U:%G %a' "$path")"
  done
  echo "logrotate: $(inroot logrotate -d /etc/logrotate.d/quorvel 2>&1 | grep -ci error || true) errors"

  # The installed server as its own user, on the packaged configuration.
  chroot --userspec=quorvel:quorvel "$root" /usr/sbin/quorvel -c /etc/quorvel/quorvel.ini &
  pid=$!
  for _ in $(seq 200); do
    curl -s -o /dev/null http://127.0.0.1:8080/ && break
    sleep 0.1
  done
  post() {
    curl -s -b "$root/tmp/jar" -c "$root/tmp/jar" -H 'Content-Type: text/xml; charset=utf-8' \
      --data-binary "@$requests/$1" http://127.0.0.1:8080/
  }
  echo "login-reply: $(post login.xml)"
  echo "rows-reply: $(post rows.xml)"
  kill -TERM "$pid"
  status=0
  wait "$pid" || status=$?
  echo "exit-status: $status"
  while IFS= read -r line; do echo "log: ${line:20}"; done <"$root/var/log/quorvel/quorvel.log"

  # A reinstall keeps an edited configuration; a purge takes the package's
  # files and its state with it.
  sed -i 's/^max_rows = 1000$/max_rows = 500/' "$root/etc/quorvel/quorvel.ini"
  inroot dpkg -i /tmp/quorvel.deb >/dev/null 2>&1
  echo "after-reinstall: $(grep '^max_rows' "$root/etc/quorvel/quorvel.ini")"
  echo "override: $(inroot dpkg-statoverride --list /etc/quorvel/quorvel.ini)"
  inroot dpkg --purge quorvel >/dev/null 2>&1
  left=
  for path in /etc/quorvel /var/log/quorvel /var/lib/quorvel /usr/sbin/quorvel; do
    [ -e "$root$path" ] && left="$left $path"
  done
  echo "after-purge:$left"
  exit 0
fi

# The mirror this machine's apt uses (one-line or deb822 sources).
mirror=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
           awk '$1 == "deb" && $3 == "bookworm" {print $2; exit}' || true)
if [ -z "$mirror" ]; then
  mirror=$(cat /etc/apt/sources.list.d/*.sources 2>/dev/null |
             awk '$1 == "URIs:" && $2 ~ /\/debian\/?$/ {print $2; exit}' || true)
fi
mirror=${mirror:-http://deb.debian.org/debian}

# The package's dependencies (the first of each alternative), plus logrotate
# to check the snippet with.
deps=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed -e 's/|.*//' -e 's/(.*)//' -e 's/ //g' |
         grep -v '^$' | sort -u | paste -sd, -)
deps="$deps,logrotate"
key=$(printf '%s %s' "$mirror" "$deps" | sha1sum | cut -c1-12)
tarball=$cache/bookworm-minbase-$key.tar
mkdir -p "$cache"
if [ ! -f "$tarball" ]; then
  t=$SECONDS
  rm -rf "$cache/building"
  if ! timeout 900 debootstrap --variant=minbase --include="$deps" bookworm "$cache/building" "$mirror" \
       >"$cache/debootstrap.log" 2>&1; then
    tail -40 "$cache/debootstrap.log"
    rm -rf "$cache/building"
    exit 1
  fi
  tar -C "$cache/building" -cf "$tarball.part" . && mv "$tarball.part" "$tarball"
  rm -rf "$cache/building"
  echo "debootstrap-seconds: $((SECONDS - t))"
fi

root=$(mktemp -d "$cache/root.XXXXXX")
trap 'rm -rf "$root"' EXIT
t=$SECONDS
tar -C "$root" -xf "$tarball"
echo "unpack-seconds: $((SECONDS - t))"
FRESH_ROOT_INSIDE=1 unshare --mount --net --fork --kill-child bash "$here/fresh_root.sh" "$root" "$deb" "$requests"
