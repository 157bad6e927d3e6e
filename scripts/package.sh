#!/usr/bin/env bash
# Builds the Debian package quorvia_{version}_amd64.deb into build-release/ (or $BUILD_DIR): installs
# what is needed, builds an optimised Release, and runs CPack (dependencies computed by
# dpkg-shlibdeps).
set -euo pipefail
cd "$(dirname "$0")/.."
export BUILD_DIR=${BUILD_DIR:-build-release}
scripts/install-deps.sh
scripts/build.sh -DCMAKE_BUILD_TYPE=Release -DQUORVIA_BUILD_TESTS=OFF
cd "$BUILD_DIR"
cpack -G DEB
ls -1 "$PWD"/quorvia_*_amd64.deb
