/*
 * Reads the version an update really carries, from the package itself, and refuses one that is not
 * newer than the running program. For a Debian package this takes two passes of libarchive: the
 * outer ar archive yields control.tar in memory, and that tar yields the control file with its
 * Version field. A portable archive must already be unpacked, since its version is read from the
 * marker file in the directory. Missing or unreadable data ends in an InstallError, so a returned
 * version is not empty.
 */
#include "updater/package_version.h"

#include "updater/archive_handle.h"
#include "updater/portable_install.h"
#include "updater/version.h"
#include "utils/error.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <optional>
#include <stdexcept>

namespace {

// A control member or file larger than this is no package of ours.
constexpr qint64 MAX_CONTROL_BYTES = 16 * 1024 * 1024;

// Being [[noreturn]], it lets callers go on without a return value after an error.
[[noreturn]] void unreadable(const QString& what, const QString& why) {
    throw InstallError(QStringLiteral("Die Version von %1 ist nicht lesbar: %2").arg(what, why));
}

// The data of the current entry, refused when larger than the bound.
QByteArray entry_data(struct archive* a, const QString& what) {
    QByteArray data;
    char buffer[64 * 1024];
    for (;;) {
        const la_ssize_t read = archive_read_data(a, buffer, sizeof buffer);
        if (read == 0)
            return data;
        // Warnings are negative as well, so they are refused here, while find_entry accepts them
        // for a header.
        if (read < 0)
            unreadable(what, archive_error(a));
        data.append(buffer, read);
        // Counts the bytes as unpacked, whatever the compressed size. The check follows the
        // append, so the data can pass the bound by one buffer at most.
        if (data.size() > MAX_CONTROL_BYTES)
            unreadable(what, QStringLiteral("Steuerdaten zu groß"));
    }
}

// The data of the first entry whose name `wanted` accepts, or no value.
template <typename Wanted>
std::optional<QByteArray> find_entry(struct archive* a, const QString& what, Wanted wanted) {
    archive_entry* entry = nullptr;
    for (;;) {
        // Moving to the next header also skips the unread data of the entry before it.
        const int status = archive_read_next_header(a, &entry);
        if (status == ARCHIVE_EOF)
            return std::nullopt;
        if (status != ARCHIVE_OK && status != ARCHIVE_WARN)
            unreadable(what, archive_error(a));
        const char* name = archive_entry_pathname(entry);
        if (name && wanted(QString::fromUtf8(name)))
            return entry_data(a, what);
    }
}

// The upstream part of a Debian version, in the form the version comparison reads ("~" marks a
// pre-release: 1.3.0~rc1 is 1.3.0rc1).
QString upstream_version(QString version) {
    // Takes off the epoch, then the Debian revision, then the tilde: "2:1.3.0~rc1-1" becomes
    // "1.3.0~rc1-1", "1.3.0~rc1" and at last "1.3.0rc1".
    const qsizetype colon = version.indexOf(u':');
    if (colon >= 0)
        version = version.mid(colon + 1);
    // The last dash starts the revision, as the upstream part may contain dashes itself:
    // "1.3-beta-2" gives "1.3-beta".
    const qsizetype dash = version.lastIndexOf(u'-');
    if (dash >= 0)
        version = version.left(dash);
    return version.remove(u'~');
}

} // namespace

QString deb_package_version(const QString& deb_path) {
    const QString what = QStringLiteral("Paket %1").arg(QFileInfo(deb_path).fileName());
    ArchivePtr package(archive_read_new(), &archive_read_free);
    archive_read_support_format_ar(package.get());
    if (archive_read_open_filename(package.get(), QFile::encodeName(deb_path).constData(), 64 * 1024) !=
        ARCHIVE_OK)
        unreadable(what, archive_error(package.get()));
    const std::optional<QByteArray> control_tar = find_entry(package.get(), what, [](const QString& name) {
        // Only the start is compared because the suffix names the compression, as in
        // control.tar.xz.
        return name.startsWith(QStringLiteral("control.tar"));
    });
    if (!control_tar)
        unreadable(what, QStringLiteral("kein Debian-Paket (control.tar fehlt)"));

    // This handle reads straight from the bytes of control_tar, which must outlive it; being
    // declared earlier, they are destroyed later.
    ArchivePtr control(archive_read_new(), &archive_read_free);
    archive_read_support_format_tar(control.get());
    // The compression is recognised from the data, not from the member's name.
    archive_read_support_filter_all(control.get());
    if (archive_read_open_memory(control.get(), control_tar->constData(), size_t(control_tar->size())) !=
        ARCHIVE_OK)
        unreadable(what, archive_error(control.get()));
    const std::optional<QByteArray> fields = find_entry(control.get(), what, [](const QString& name) {
        return name == QLatin1String("control") || name == QLatin1String("./control");
    });
    if (!fields)
        unreadable(what, QStringLiteral("die Steuerdatei fehlt"));
    for (const QByteArray& line : fields->split('\n')) {
        const qsizetype colon = line.indexOf(':');
        // Splitting at the first colon keeps an epoch in the value: "Version: 2:1.3.0-1" yields
        // "2:1.3.0-1".
        if (colon > 0 && line.left(colon).trimmed().compare("Version", Qt::CaseInsensitive) == 0) {
            const QString version = upstream_version(QString::fromUtf8(line.mid(colon + 1)).trimmed());
            // A value such as "-1" has nothing left without its revision and counts as no version.
            if (version.isEmpty())
                break;
            return version;
        }
    }
    unreadable(what, QStringLiteral("die Steuerdatei nennt keine Version"));
}

QString portable_archive_version(const QString& unpacked_dir) {
    QFile marker(QDir(unpacked_dir).filePath(PORTABLE_MARKER));
    if (!marker.open(QIODevice::ReadOnly))
        unreadable(QStringLiteral("Archiv"),
                   QStringLiteral("die Datei %1 fehlt im Archiv").arg(PORTABLE_MARKER));
    // Reads at most 256 bytes, however large the marker is; trimming drops the line end.
    const QString version = QString::fromUtf8(marker.read(256)).trimmed();
    if (version.isEmpty())
        unreadable(QStringLiteral("Archiv"), QStringLiteral("%1 nennt keine Version").arg(PORTABLE_MARKER));
    return version;
}

void require_newer_version(const QString& offered, const QString& running) {
    bool newer = false;
    try {
        newer = is_newer_version(offered, running);
    } catch (const std::invalid_argument& e) {
        // Turns a version the comparison cannot read into an InstallError, like the other refusals
        // here.
        throw InstallError(error_message(e));
    }
    if (!newer)
        throw InstallError(
            QStringLiteral("Das Update enthält Version %1, die nicht neuer ist als die laufende "
                           "Version %2; es wird nicht installiert")
                .arg(offered, running));
}
