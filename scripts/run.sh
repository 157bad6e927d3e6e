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

# Saves the profile "Demo" (password into the credential store) from the demo's settings file.
if [ -x "$BUILD_DIR/quorvia-demo-profile" ]; then
    "$BUILD_DIR/quorvia-demo-profile" "$(scripts/demo-directory.sh settings)" ||
        echo "Hinweis: das Verbindungsprofil \"Demo\" konnte nicht gespeichert werden." >&2
else
    echo "Hinweis: $BUILD_DIR/quorvia-demo-profile fehlt; das Profil \"Demo\" wird nicht angelegt." >&2
    echo "Die Verbindungsdaten stehen oben; das Passwort in $(scripts/demo-directory.sh settings)." >&2
fi

status=0
"$BUILD_DIR/quorvia" || status=$?
exit "$status"
