#!/usr/bin/env bash
# Installs the Debian 12 packages needed to build, run and test Quorvia. Safe to run again:
# when everything is there already it only checks.
set -euo pipefail

PACKAGES=(
    # build
    build-essential cmake ninja-build pkg-config ccache clang-format lld
    qt6-base-dev qt6-base-dev-tools qtkeychain-qt6-dev libldap-dev libssl-dev
    libcurl4-openssl-dev nlohmann-json3-dev libarchive-dev libargon2-dev libcrypt-dev
    # run
    libsecret-1-0 qt6-translations-l10n fonts-dejavu-core fonts-noto-color-emoji adwaita-icon-theme
    slapd ldap-utils gnome-keyring dbus dbus-x11 openssl python3 psmisc
    # package (dpkg-shlibdeps comes with dpkg-dev, which build-essential brings)
    dpkg-dev
    # test
    python3-aiosmtpd xvfb xauth imagemagick desktop-file-utils appstream
)

missing=()
for pkg in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
# slapd must not create a system database of its own; Quorvia starts its own servers.
echo "slapd slapd/no_configuration boolean true" | $SUDO debconf-set-selections
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
