#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test against real components (slapd, the
# credential store, a mail server), twice as many at a time as the machine has cores (the tests
# spend most of their time waiting for their servers); each test executable gets a HOME and a
# credential store of its own (tests/support/run_isolated.sh).
# Arguments go to ctest, e.g. -L ldap or -R test_config.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
export QT_QPA_PLATFORM=offscreen
exec ctest --test-dir "${BUILD_DIR:-build}" --output-on-failure -j"$(($(nproc) * 2))" "$@"
