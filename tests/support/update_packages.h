#pragma once

// Real update packages for the update tests.

#include <QString>

// Whether dpkg-deb is installed (it builds the packages).
bool deb_builder_available();

// Builds a Debian package "quorvia" of the given version at `path`: a control file and a payload
// of `payload_bytes` random bytes, stored uncompressed, so the package is a little larger than
// that. Returns an error text, empty on success.
QString build_quorvia_deb(const QString& path, const QString& version, qint64 payload_bytes = 1024);
