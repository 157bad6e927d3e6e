#!/usr/bin/env bash
# Runs a command inside a private D-Bus session with an unlocked gnome-keyring, so that the
# credential store is real but separate from the user's own.
set -eu
RUNTIME=$(mktemp -d)
chmod 700 "$RUNTIME"
export XDG_RUNTIME_DIR="$RUNTIME"
export KEYRING_DATA=$(mktemp -d)
trap 'rm -rf "$RUNTIME" "$KEYRING_DATA"' EXIT
dbus-run-session -- bash -c '
    export XDG_DATA_HOME="$KEYRING_DATA"
    eval "$(printf %s "quorvia" | gnome-keyring-daemon --unlock --components=secrets)"
    unset XDG_DATA_HOME
    status=0
    "$@" || status=$?
    # The daemon may outlive the session (and with it any file lock or descriptor it inherited).
    fuser -k -TERM "$XDG_RUNTIME_DIR/keyring/control" >/dev/null 2>&1 || true
    exit $status' bash "$@"
