#!/usr/bin/env bash
# Runs one test executable the way ctest does: with a HOME of its own (the per-user files and Qt's
# settings store), and with a runtime directory and an unlocked credential store of its own
# (scripts/with-keyring.sh) unless --no-keyring is given. Test executables running side by side
# therefore share no file, no settings and no secret; one that freezes its credential store
# stops no other.
#   run_isolated.sh [--no-keyring] TEST [ARGS...]
set -eu
keyring=yes
if [ "${1:-}" = --no-keyring ]; then
    keyring=no
    shift
fi
home=$(mktemp -d "${TMPDIR:-/tmp}/quorvia-test-home-XXXXXX")
trap 'rm -rf "$home"' EXIT
export HOME="$home"
unset XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME XDG_STATE_HOME
status=0
if [ $keyring = yes ]; then
    "$(dirname "$0")/../../scripts/with-keyring.sh" "$@" || status=$?
else
    runtime="$home/runtime"
    mkdir -m 700 "$runtime"
    XDG_RUNTIME_DIR="$runtime" "$@" || status=$?
fi
exit $status
