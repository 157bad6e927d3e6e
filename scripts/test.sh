#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test against real components
# (slapd, the credential store, a mail server). Arguments go to ctest, e.g. -L ldap or -R test_config.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
export QT_QPA_PLATFORM=offscreen
exec scripts/with-keyring.sh ctest --test-dir "${BUILD_DIR:-build}" --output-on-failure "$@"
