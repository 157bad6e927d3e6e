#!/usr/bin/env bash
# Installs what is needed, builds, starts the local demo directory, saves the connection profile
# "Demo" for it and runs Quorvia. A demo directory started here is stopped when Quorvia exits.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}

scripts/install-deps.sh
scripts/build.sh

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
    echo "Quorvia ist gebaut ($BUILD_DIR/quorvia), aber es gibt keine grafische Anzeige" >&2
    echo "(weder DISPLAY noch WAYLAND_DISPLAY ist gesetzt). Bitte in einer Desktop-Sitzung starten," >&2
    echo "per 'ssh -X' oder mit einer virtuellen Anzeige: xvfb-run -a scripts/run.sh" >&2
    echo "(xvfb-run ist jetzt installiert)." >&2
    exit 1
fi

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
export DEMO_SETTINGS BUILD_DIR
launch='
    # Saves the profile "Demo" (password into the credential store) from the demo settings file.
    if [ -x "$BUILD_DIR/quorvia-demo-profile" ]; then
        "$BUILD_DIR/quorvia-demo-profile" "$DEMO_SETTINGS" ||
            echo "Hinweis: das Verbindungsprofil \"Demo\" konnte nicht gespeichert werden." >&2
    else
        echo "Hinweis: $BUILD_DIR/quorvia-demo-profile fehlt; das Profil \"Demo\" wird nicht angelegt." >&2
        echo "Die Verbindungsdaten und das Passwort stehen in $DEMO_SETTINGS." >&2
    fi
    "$BUILD_DIR/quorvia"'

status=0
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
    echo "Keine Desktop-Sitzung mit Schlüsselbund: Quorvia läuft mit einem eigenen, vorübergehenden" >&2
    echo "Schlüsselbund (Passwörter darin gelten nur für diesen Lauf)." >&2
    scripts/with-keyring.sh bash -c "$launch" || status=$?
else
    bash -c "$launch" || status=$?
fi
exit "$status"
