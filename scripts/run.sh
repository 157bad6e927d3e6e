#!/usr/bin/env bash
# Installs what is needed, builds the program, starts the local demo directory, saves the
# connection profile "Demo" for it and runs Quorvia. A demo directory started here is stopped when
# Quorvia exits. The program's log goes to ~/.quorvia/quorvia.log (the previous run's is kept as
# quorvia.log.1); its warnings and errors also appear here.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}

scripts/install-deps.sh
# Only what running needs: the tests are built by scripts/test.sh.
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD_DIR" --target quorvia quorvia-demo-profile -j"$(nproc)"

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
    echo "Quorvia ist gebaut ($BUILD_DIR/quorvia), aber es gibt keine grafische Anzeige" >&2
    echo "(weder DISPLAY noch WAYLAND_DISPLAY ist gesetzt). Bitte in einer Desktop-Sitzung starten," >&2
    echo "per 'ssh -X' oder mit einer virtuellen Anzeige: xvfb-run -a scripts/run.sh" >&2
    echo "(xvfb-run ist jetzt installiert)." >&2
    exit 1
fi

# The log holds DNs and server names: private, like everything in ~/.quorvia.
QUORVIA_LOG=$HOME/.quorvia/quorvia.log
# shellcheck disable=SC2174  # only ~/.quorvia itself is made here, HOME exists
mkdir -p -m 700 "$HOME/.quorvia"
if [ -f "$QUORVIA_LOG" ]; then
    mv -f "$QUORVIA_LOG" "$QUORVIA_LOG.1"
fi
(umask 077 && : >"$QUORVIA_LOG")
echo "Protokoll von Quorvia: $QUORVIA_LOG" >&2

# Reads log lines ("{time} - {source} - {level} - {message}") on standard input: all of them go
# to the log file, warnings and errors to the terminal as well. A line that does not start a
# record continues the one before; output before the first record is shown.
# shellcheck disable=SC2016,SC2089  # an awk program, handed on as it is
LOG_FILTER='
    /^[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] [0-9:,]+ - / {
        show = ($0 ~ / - (WARNING|ERROR|CRITICAL) - /)
    }
    { print >> logfile; fflush(logfile) }
    show { print > "/dev/stderr"; fflush("/dev/stderr") }'

started_demo=no
# shellcheck disable=SC2317  # called by the EXIT trap
stop_demo() {
    if [ "$started_demo" = yes ]; then
        scripts/demo-directory.sh stop || true
    fi
}
trap stop_demo EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

if ! scripts/demo-directory.sh status >/dev/null 2>&1; then
    started_demo=yes
fi
scripts/demo-directory.sh start

# The credential store: a desktop session has its own. Without one (a server, xvfb-run) the demo
# gets a private, unlocked one for this run, as the tests do, so that choosing "Demo" and pressing
# OK connects. Passwords saved there are gone after the run; Quorvia then asks for them.
DEMO_SETTINGS=$(scripts/demo-directory.sh settings)
# shellcheck disable=SC2090
export DEMO_SETTINGS BUILD_DIR QUORVIA_LOG LOG_FILTER
# shellcheck disable=SC2016  # expanded by the shell that runs it
launch='
    # Standard error through the filter in a pipeline, not a process substitution: the shell waits
    # for both ends, so the last log lines are written before the next step (bash does not wait
    # for a process substitution reliably).
    logged() {
        local status
        { "$@" 2>&1 1>&3 3>&- | awk -v show=1 -v logfile="$QUORVIA_LOG" "$LOG_FILTER"; status=${PIPESTATUS[0]}; } 3>&1
        return "$status"
    }
    # Saves the profile "Demo" (password into the credential store) from the demo settings file.
    if [ -x "$BUILD_DIR/quorvia-demo-profile" ]; then
        logged "$BUILD_DIR/quorvia-demo-profile" "$DEMO_SETTINGS" ||
            echo "Hinweis: das Verbindungsprofil \"Demo\" konnte nicht gespeichert werden." >&2
    else
        echo "Hinweis: $BUILD_DIR/quorvia-demo-profile fehlt; das Profil \"Demo\" wird nicht angelegt." >&2
        echo "Die Verbindungsdaten und das Passwort stehen in $DEMO_SETTINGS." >&2
    fi
    logged "$BUILD_DIR/quorvia"'

status=0
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
    echo "Keine Desktop-Sitzung mit Schlüsselbund: Quorvia läuft mit einem eigenen, vorübergehenden" >&2
    echo "Schlüsselbund (Passwörter darin gelten nur für diesen Lauf)." >&2
    scripts/with-keyring.sh bash -c "$launch" || status=$?
else
    bash -c "$launch" || status=$?
fi
exit "$status"
