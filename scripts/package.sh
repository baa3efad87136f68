#!/usr/bin/env bash
# Builds the Debian package: installs what is missing, builds quorvel in
# release mode for the prefix /usr, and runs CPack. Prints the .deb's path;
# install it with `apt install ./<file>.deb`.
#   QUORVEL_PACKAGE_DIR  build directory (default: build-package)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh build
build=${QUORVEL_PACKAGE_DIR:-build-package}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DQUORVEL_TESTS=OFF -DQUORVEL_BENCH=OFF >/dev/null
cmake --build "$build"
rm -f "$build"/quorvel_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
ls "$PWD/$build"/quorvel_*.deb
