#!/usr/bin/env bash
# Builds the Debian package quorvia_{version}_amd64.deb into build/ (or $BUILD_DIR): installs
# what is needed, builds, and runs CPack (dependencies computed by dpkg-shlibdeps).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
scripts/install-deps.sh
scripts/build.sh
cd "$BUILD_DIR"
cpack -G DEB
ls -1 "$PWD"/quorvia_*_amd64.deb
