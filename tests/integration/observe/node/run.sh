#!/usr/bin/env bash
# Installs the pinned node-soap (package-lock.json beside this script) into
# the folder $1 once, then runs session.js against the service URL $2. The
# install is skipped when $1 already holds this very lock's packages, so a
# second run needs no network.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
dir=$1
url=$2
mkdir -p "$dir"
stamp=$(sha256sum "$here/package-lock.json" | cut -d' ' -f1)
if [ "$(cat "$dir/.installed" 2>/dev/null || true)" != "$stamp" ]; then
  rm -f "$dir/.installed"
  cp "$here/package.json" "$here/package-lock.json" "$dir/"
  (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error) >&2
  echo "$stamp" >"$dir/.installed"
fi
NODE_PATH="$dir/node_modules" exec node "$here/session.js" "$url"
