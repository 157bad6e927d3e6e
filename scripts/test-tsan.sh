#!/usr/bin/env bash
# Builds the tests that use threads with ThreadSanitizer (in build-tsan/, or $BUILD_DIR) and runs
# them. Extra arguments go to ctest. Not part of .ci/run: the instrumented build takes long.
#   TSAN_OPTIONS: die_after_fork=0 because the slapd fixtures fork; ignore_noninstrumented_modules=1
#   because Qt and GLib are not instrumented (see tests/tsan.supp, which lists what is reported but
#   is no race, each with its reason). A report makes the test fail (exitcode=66).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-tsan}
TESTS=(test_ldap_connection test_ldap_reads test_ldap_writes test_background_task test_bulk_operations_dialog
       test_search_dialog test_server_views test_group_hierarchy test_connection_dialog test_main_window
       test_main_window_connect test_main_window_entries test_main_window_navigation test_main_window_accounts
       test_update_manager test_update_dialogs test_mailer test_ldif_import)
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVIA_SANITIZE=thread >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)" --target quorvia "${TESTS[@]}"
export QT_QPA_PLATFORM=offscreen
export TSAN_OPTIONS="die_after_fork=0 ignore_noninstrumented_modules=1 suppressions=$PWD/tests/tsan.supp exitcode=66 ${TSAN_OPTIONS:-}"
regex="^($(IFS='|'; echo "${TESTS[*]}"))\$"
exec scripts/with-keyring.sh ctest --test-dir "$BUILD_DIR" --output-on-failure -R "$regex" "$@"
