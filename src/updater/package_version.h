#pragma once

// What version an update brings, read from the downloaded file itself: the signature binds the
// file, not the version the update source announced, so an older signed release announced as a
// newer one must be caught here. Nothing that is not newer than the running version is installed.

#include <QString>

// The upstream version in the control file of a Debian package ("Version: [epoch:]upstream
// [-revision]"). Throws InstallError when the package cannot be read or names no version.
QString deb_package_version(const QString& deb_path);

// The version written in the PORTABLE_MARKER of an unpacked portable archive (the folder that
// holds the binary). Throws InstallError when the archive brings no marker or it names none.
QString portable_archive_version(const QString& unpacked_dir);

// Throws InstallError unless `offered` is strictly newer than `running`.
void require_newer_version(const QString& offered, const QString& running);
