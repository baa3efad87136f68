#!/usr/bin/env bash
# Installs the Debian packages that are missing for one purpose:
#   install-deps.sh build   compiler, CMake, Ninja and the libraries
#   install-deps.sh test    the above, plus GoogleTest, libcurl, the database servers
#                           and what fuzz needs
#   install-deps.sh fuzz    build's, plus clang 14 and its libFuzzer and sanitizer runtimes
#   install-deps.sh bench   test's, plus the load tools and nginx
#   install-deps.sh docs    build's, plus what draws the dashboard picture of
#                           docs/operations.md (scripts/render-dashboard.py)
# Runs apt-get only when something is missing; refreshes the package lists
# first when they are empty or stale enough that an install fails.
set -euo pipefail
what=${1:-build}

build=(g++ cmake ninja-build pkg-config libboost-dev libssl-dev libnghttp2-dev libexpat1-dev
       libpq-dev libmariadb-dev unixodbc-dev libsqlite3-dev sqlite3 ca-certificates
       prometheus-cpp-dev libsystemd-dev dpkg-dev file)
test=(libgtest-dev libgmock-dev libcurl4-openssl-dev curl openssl postgresql mariadb-server
      mariadb-client odbc-postgresql odbc-mariadb tdsodbc iproute2
      python3 python3-zeep python3-prometheus-client nodejs
      haproxy nginx-light debootstrap systemd)
bench=(wrk nghttp2-client postgresql-contrib linux-perf valgrind pgbouncer)
fuzz=(clang-14 libclang-rt-14-dev)
docs=(python3 python3-matplotlib prometheus)

packages=("${build[@]}")
case $what in
  build) ;;
  test) packages+=("${test[@]}" "${fuzz[@]}") ;;
  fuzz) packages+=("${fuzz[@]}") ;;
  bench) packages+=("${test[@]}" "${fuzz[@]}" "${bench[@]}") ;;
  docs) packages+=("${docs[@]}") ;;
  *) echo "usage: $0 build|test|fuzz|bench|docs" >&2; exit 2 ;;
esac
# The WSDL client tests install their npm package with npm: Debian ships it
# apart from nodejs, while a nodejs from elsewhere may carry its own npm.
if [ "$what" != build ] && [ "$what" != docs ] && ! command -v npm >/dev/null; then packages+=(npm); fi

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=
if [ "$(id -u)" != 0 ]; then
  command -v sudo >/dev/null || { echo "missing packages: ${missing[*]} (run as root to install them)" >&2; exit 1; }
  sudo=sudo
fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# The servers are started by the tests themselves, on their own ports; keep
# the packages' install scripts from starting system-wide instances.
policy=/usr/sbin/policy-rc.d
added_policy=
if [ ! -e $policy ]; then
  printf '#!/bin/sh\nexit 101\n' | $sudo tee $policy >/dev/null
  $sudo chmod +x $policy
  added_policy=1
fi
cleanup() { [ -n "$added_policy" ] && $sudo rm -f $policy; return 0; }
trap cleanup EXIT
if [ -z "$(ls -A /var/lib/apt/lists 2>/dev/null | grep -v -e '^lock$' -e '^partial$' -e '^auxfiles$')" ] ||
   ! $sudo apt-get install -y --no-install-recommends "${missing[@]}"; then
  $sudo apt-get update
  $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi
