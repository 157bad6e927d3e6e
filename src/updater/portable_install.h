#pragma once

// Installing an update from a zip or gzip-compressed tar archive into a portable (unpacked)
// copy of the program. Every archive entry is checked before it is written; the new tree is built
// beside the installation directory and switched over with renames on the same file system.

#include "utils/error.h"

#include <QString>
#include <QStringList>

#include <functional>

// A file beside the binary that marks an unpacked portable copy. Without it the program was
// installed by the package manager, which also updates it. An update archive brings its own,
// holding the version it installs (package_version.h).
inline const QString PORTABLE_MARKER = QStringLiteral("quorvia.portable");
// The most an update archive may unpack to, and the most entries it may hold: far above a
// release of the program, far below what a crafted archive (a small zip of zeros) would write.
inline constexpr qint64 MAX_EXTRACTED_BYTES = qint64(1) << 30;
inline constexpr int MAX_ARCHIVE_ENTRIES = 100000;
// Items of the installation directory that an update never replaces.
inline const QStringList PRESERVED_ITEMS = {QStringLiteral("config"), QStringLiteral("user_data"),
                                            QStringLiteral("logs")};

class InstallError : public QuorviaError {
public:
    using QuorviaError::QuorviaError;
};

// Extracts a ".zip" or ".tar.gz" archive into the existing directory `destination`. Refuses the
// whole archive (InstallError) on an absolute path, a ".." component, a link leaving the
// directory, a path through a link, a device or other special file, a setuid/setgid bit, more
// than `max_bytes` of content or more than MAX_ARCHIVE_ENTRIES entries. What was written before a
// refusal stays in `destination`; the caller discards it.
void extract_archive_checked(const QString& archive_path, const QString& destination,
                             qint64 max_bytes = MAX_EXTRACTED_BYTES);

using InstallProgress = std::function<void(int percent, const QString& message)>;

class PortableInstaller {
public:
    PortableInstaller(const QString& installation_dir, const QString& current_version);

    bool is_portable() const;
    QString backup_dir() const;

    // Backs the installation up as "quorvia_backup_{current_version}" beside it, extracts the
    // archive, and replaces the installation's items by the archive's, except PRESERVED_ITEMS,
    // when the archive's version is newer than the current one. Throws InstallError; then the
    // installation is as before. The archive is removed either way.
    void install(const QString& archive_path, const InstallProgress& progress);

private:
    QString m_installation_dir;
    QString m_current_version;
};
