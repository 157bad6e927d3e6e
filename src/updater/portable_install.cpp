/*
 * Unpacks an update archive with libarchive and swaps the result in for a portable installation.
 * The extraction walks the archive once: each header is checked and rewritten to an absolute path
 * under the destination before the disk writer sees it, and the symbolic links are looked at again
 * once everything is on disk. The installer then goes through backup, extraction, version
 * comparison, merge of the kept items and two renames in that order, so the installation is not
 * moved until the new tree is complete. The temporary directories remove themselves when a step
 * throws.
 */
#include "updater/portable_install.h"

#include "updater/archive_handle.h"
#include "updater/package_version.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QSet>
#include <QTemporaryDir>

#include <archive.h>
#include <archive_entry.h>

#include <filesystem>
#include <memory>
#include <sys/stat.h>
#include <system_error>

namespace fs = std::filesystem;

namespace {
Q_LOGGING_CATEGORY(lc_portable_install, "updater.portable_install")

[[noreturn]] void refuse(const QString& path, const QString& reason) {
    throw InstallError(QStringLiteral("Archiv-Eintrag abgelehnt: %1 (%2)").arg(path, reason));
}

// The entry path without "./" prefixes and trailing slashes; refuses what could leave the root.
QString checked_relative_path(const QString& raw, const QString& shown) {
    // Must come before the split: SkipEmptyParts would drop the empty first part and turn "/etc/x"
    // into an ordinary "etc/x".
    if (raw.startsWith(u'/'))
        refuse(shown, QStringLiteral("absoluter Pfad"));
    // Windows separates directories with a backslash, so "a\..\b" would pass the split below as
    // one ordinary component.
    if (raw.contains(u'\\'))
        refuse(shown, QStringLiteral("Backslash im Pfad"));
    QStringList parts;
    for (const QString& part : raw.split(u'/', Qt::SkipEmptyParts)) {
        if (part == QStringLiteral("."))
            continue;
        // Refused even where it would cancel out, as in "a/../b": the extraction compares paths as
        // plain text and needs one spelling for each.
        if (part == QStringLiteral(".."))
            refuse(shown, QStringLiteral("Pfad enthält '..'"));
        parts << part;
    }
    // "./bin//tool/" becomes "bin/tool". "./" alone gives an empty string, which the extraction
    // skips as an entry and refuses as a hard link target.
    return parts.join(u'/');
}

// Whether a relative link target, seen from the link's directory, stays inside the root.
bool link_target_inside(const QString& link_path, const QString& target) {
    // Works on text alone, with the link's directory as a stack of names. For the link "lib/a/x"
    // the stack starts as [lib, a]; the target "../../bin/t" pops both and ends inside, while a
    // third ".." would find the stack empty.
    QStringList where = link_path.split(u'/');
    where.removeLast();
    for (const QString& part : target.split(u'/', Qt::SkipEmptyParts)) {
        if (part == QStringLiteral("."))
            continue;
        if (part == QStringLiteral("..")) {
            // Tested at each step and not at the end, so a target that climbs out of the root and
            // comes back in is refused too.
            if (where.isEmpty())
                return false;
            where.removeLast();
        } else {
            where << part;
        }
    }
    return true;
}

// Uses Qt's file name encoding, so that std::filesystem and libarchive see the same bytes as QFile
// does for the same path.
std::string native(const QString& path) {
    return QFile::encodeName(path).toStdString();
}

void remove_tree(const QString& path) {
    // Errors are dropped and a missing path is no error, so callers cannot take it as given that
    // the tree is gone. A symbolic link is deleted itself, not what it points to.
    std::error_code ignored;
    fs::remove_all(native(path), ignored);
}

} // namespace

void extract_archive_checked(const QString& archive_path, const QString& destination, qint64 max_bytes) {
    // The ending picks the one archive format that is enabled below; libarchive's other format
    // readers are not switched on.
    const bool is_zip = archive_path.endsWith(QStringLiteral(".zip"), Qt::CaseInsensitive);
    const bool is_tar_gz = archive_path.endsWith(QStringLiteral(".tar.gz"), Qt::CaseInsensitive);
    if (!is_zip && !is_tar_gz)
        throw InstallError(
            QStringLiteral("Unbekanntes Archivformat: %1").arg(QFileInfo(archive_path).fileName()));
    // Links are resolved below; the root itself must contain none in its path.
    const QString root = QFileInfo(destination).canonicalFilePath();
    // canonicalFilePath is empty for a path that does not exist. The resolved form is also what
    // makes the text comparison with resolved links at the end valid.
    if (root.isEmpty())
        throw InstallError(QStringLiteral("Zielverzeichnis fehlt: %1").arg(destination));

    // Reader and writer are owned by smart pointers with their matching free functions, since
    // nearly every step below can throw.
    ArchivePtr reader(archive_read_new(), &archive_read_free);
    if (is_zip) {
        archive_read_support_format_zip(reader.get());
    } else {
        archive_read_support_format_tar(reader.get());
        archive_read_support_filter_gzip(reader.get());
    }
    if (archive_read_open_filename(reader.get(), QFile::encodeName(archive_path).constData(), 64 * 1024) !=
        ARCHIVE_OK)
        throw InstallError(
            QStringLiteral("Archiv kann nicht geöffnet werden: %1").arg(archive_error(reader.get())));

    // The guard against absolute paths is not among the options, because each entry gets an
    // absolute path under root before it is written.
    ArchivePtr writer(archive_write_disk_new(), &archive_write_free);
    // libarchive's own guards stay on as a second line behind the checks below.
    archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                     ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                     ARCHIVE_EXTRACT_SECURE_SYMLINKS);

    // Checked relative paths of the symbolic links and regular files met so far. They know earlier
    // entries only, so what is accepted depends on the order in the archive.
    QSet<QString> links;
    QSet<QString> files;
    int entries = 0;
    // Sum over the data blocks of all entries, so many small files run into the limit just as one
    // large file does.
    qint64 written = 0;
    // Returns the error for two places to throw. With the default limit of 1 << 30 bytes the text
    // says 1024 MB.
    const auto too_large = [max_bytes] {
        return InstallError(QStringLiteral("Das Archiv entpackt zu mehr als %1 MB und wird abgelehnt")
                                .arg(max_bytes / (1024 * 1024)));
    };
    archive_entry* entry = nullptr;
    for (;;) {
        const int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF)
            break;
        // A warning still leaves a usable header when reading; the write calls below accept
        // nothing but ARCHIVE_OK.
        if (status != ARCHIVE_OK && status != ARCHIVE_WARN)
            throw InstallError(QStringLiteral("Archiv ist beschädigt: %1").arg(archive_error(reader.get())));
        // Tested before the increment at the end of the loop: exactly MAX_ARCHIVE_ENTRIES entries
        // pass and the next header throws. Skipped root entries are not counted.
        if (entries >= MAX_ARCHIVE_ENTRIES)
            throw InstallError(QStringLiteral("Das Archiv hat mehr als %1 Einträge und wird abgelehnt")
                                   .arg(MAX_ARCHIVE_ENTRIES));
        // The announced size first, then what really comes out (a zip may announce less).
        if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > max_bytes - written)
            throw too_large();

        // Null when the stored name has no UTF-8 form; then its raw bytes are decoded with the
        // local file name encoding.
        const char* raw_name = archive_entry_pathname_utf8(entry);
        const QString raw =
            raw_name ? QString::fromUtf8(raw_name) : QFile::decodeName(archive_entry_pathname(entry));
        const QString path = checked_relative_path(raw, raw);
        if (path.isEmpty())
            continue; // the root itself ("./")

        // Nothing may be written through a link of the archive itself.
        for (qsizetype slash = path.indexOf(u'/'); slash >= 0; slash = path.indexOf(u'/', slash + 1)) {
            // For "a/b/c" this looks up "a" and then "a/b".
            if (links.contains(path.left(slash)))
                refuse(raw, QStringLiteral("Pfad führt durch einen Link"));
        }
        const mode_t mode = archive_entry_mode(entry);
        if (mode & (S_ISUID | S_ISGID))
            refuse(raw, QStringLiteral("setuid/setgid-Bit"));

        // A hard link is told by this field and not by a file type of its own, so it has to be
        // sorted out before the switch.
        const char* hardlink = archive_entry_hardlink(entry);
        if (hardlink) {
            const QString target = checked_relative_path(QString::fromUtf8(hardlink), raw);
            // The path of a hard link is not added to files, so a hard link has to name the
            // regular file entry and not another hard link.
            if (!files.contains(target))
                refuse(raw, QStringLiteral("harter Link auf etwas außerhalb der Dateien des Archivs"));
            // libarchive would take a relative target from the working directory of the process,
            // so it gets the full path.
            archive_entry_set_hardlink(entry, native(root + u'/' + target).c_str());
        } else {
            switch (archive_entry_filetype(entry)) {
            case AE_IFREG:
                files.insert(path);
                break;
            case AE_IFDIR:
                break;
            // The target is checked but stays relative as stored, so the link still works after
            // the tree has been renamed to its final place.
            case AE_IFLNK: {
                const char* target_raw = archive_entry_symlink(entry);
                const QString target = target_raw ? QString::fromUtf8(target_raw) : QString();
                if (target.isEmpty() || target.startsWith(u'/') || !link_target_inside(path, target))
                    refuse(raw, QStringLiteral("Link zeigt aus dem Archiv heraus: %1").arg(target));
                links.insert(path);
                break;
            }
            default:
                refuse(raw, QStringLiteral("Gerätedatei oder anderer besonderer Dateityp"));
            }
        }
        archive_entry_set_pathname(entry, native(root + u'/' + path).c_str());
        // The sticky bit is of no use in a program folder.
        archive_entry_set_perm(entry, mode & 0777);

        if (archive_write_header(writer.get(), entry) != ARCHIVE_OK)
            throw InstallError(QStringLiteral("Archiv-Eintrag %1 kann nicht geschrieben werden: %2")
                                   .arg(raw, archive_error(writer.get())));
        const void* buffer = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        for (;;) {
            // Each block carries its own offset, which is passed on so that the holes of a sparse
            // file stay where they were.
            const int read = archive_read_data_block(reader.get(), &buffer, &size, &offset);
            if (read == ARCHIVE_EOF)
                break;
            if (read != ARCHIVE_OK)
                throw InstallError(
                    QStringLiteral("Archiv ist beschädigt: %1").arg(archive_error(reader.get())));
            // Counted before the write, so the block that crosses the limit does not reach the
            // disk.
            written += qint64(size);
            if (written > max_bytes)
                throw too_large();
            if (archive_write_data_block(writer.get(), buffer, size, offset) != ARCHIVE_OK)
                throw InstallError(QStringLiteral("Datei %1 kann nicht geschrieben werden: %2")
                                       .arg(raw, archive_error(writer.get())));
        }
        if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK)
            throw InstallError(QStringLiteral("Datei %1 kann nicht geschrieben werden: %2")
                                   .arg(raw, archive_error(writer.get())));
        ++entries;
    }
    // Closing applies what the writer postponed, such as times and permissions of directories, so
    // its result counts as much as that of a write.
    if (archive_write_close(writer.get()) != ARCHIVE_OK)
        throw InstallError(
            QStringLiteral("Dateien können nicht geschrieben werden: %1").arg(archive_error(writer.get())));
    if (entries == 0)
        throw InstallError(QStringLiteral("Das Archiv enthält keine Dateien"));
    // Each link was checked on its own; a chain of links (one through another, possibly made later
    // in the archive) is only seen on disk.
    for (const QString& link : std::as_const(links)) {
        // The slash in the prefix matters: without it "/opt/new2/x" would pass as lying inside
        // "/opt/new".
        const QString resolved = QFileInfo(root + u'/' + link).canonicalFilePath();
        if (!resolved.isEmpty() && resolved != root && !resolved.startsWith(root + u'/'))
            refuse(link, QStringLiteral("Link zeigt aus dem Archiv heraus: %1").arg(resolved));
    }
}

// cleanPath drops a trailing slash. With one, QFileInfo would take the installation itself for its
// parent directory, and backup and temporary directories would land inside it.
PortableInstaller::PortableInstaller(const QString& installation_dir, const QString& current_version)
    : m_installation_dir(QDir::cleanPath(installation_dir)), m_current_version(current_version) {}

bool PortableInstaller::is_portable() const {
    return QFileInfo(QDir(m_installation_dir).filePath(PORTABLE_MARKER)).isFile();
}

QString PortableInstaller::backup_dir() const {
    // The name depends on the running version alone, so a second attempt from the same version
    // replaces the earlier backup.
    return QFileInfo(m_installation_dir)
        .dir()
        .filePath(QStringLiteral("quorvia_backup_%1").arg(m_current_version));
}

void PortableInstaller::install(const QString& archive_path, const InstallProgress& progress) {
    // The downloaded archive goes whatever happens.
    struct RemoveArchive {
        QString path;
        ~RemoveArchive() { QFile::remove(path); }
    } remove_archive{archive_path};

    // Comes before the first change to the disk, though the guard above removes the archive in
    // this case too.
    if (!is_portable())
        throw InstallError(
            QStringLiteral("Diese Installation (%1) wird über die Paketverwaltung aktualisiert; "
                           "ein Update aus einem Archiv ist nur für eine portable Kopie möglich")
                .arg(m_installation_dir));
    const QString parent = QFileInfo(m_installation_dir).absolutePath();
    std::error_code error;

    progress(96, QStringLiteral("Backup wird erstellt..."));
    const QString backup = backup_dir();
    // A copy without an overwrite option fails on files that already exist, so an earlier backup
    // of this version has to go first.
    remove_tree(backup);
    fs::copy(native(m_installation_dir), native(backup),
             fs::copy_options::recursive | fs::copy_options::copy_symlinks, error);
    if (error) {
        // A backup that was only partly copied must not be taken for a whole one later.
        remove_tree(backup);
        throw InstallError(
            QStringLiteral("Backup fehlgeschlagen: %1").arg(QString::fromStdString(error.message())));
    }

    progress(97, QStringLiteral("Archive wird extrahiert..."));
    // Beside the installation, so that the switch-over is a rename on the same file system.
    QTemporaryDir extraction(parent + QStringLiteral("/quorvia_extract_XXXXXX"));
    if (!extraction.isValid())
        throw InstallError(QStringLiteral("Entpackverzeichnis kann nicht angelegt werden: %1")
                               .arg(extraction.errorString()));
    extract_archive_checked(archive_path, extraction.path());

    progress(98, QStringLiteral("Dateien werden ersetzt..."));
    QDir source(extraction.path());
    const QFileInfoList top =
        source.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    // An archive may wrap its content in one folder. With "app-1.5" as the only item the source
    // moves down into it; with several items it stays at the extraction root. A link does not
    // count, since the rename below would move just the link.
    if (top.size() == 1 && top.first().isDir() && !top.first().isSymLink())
        source.setPath(top.first().absoluteFilePath());
    // Until here only the backup and the extraction directory were written, so an archive that is
    // not newer leaves the installation untouched.
    require_newer_version(portable_archive_version(source.path()), m_current_version);

    // The new tree: the archive's items, the preserved items and everything the archive does not bring.
    for (const QString& name : PRESERVED_ITEMS)
        remove_tree(source.filePath(name));
    // The preserved names are now absent from the new tree, so the loop carries them over like any
    // other missing item.
    const QDir installation(m_installation_dir);
    for (const QFileInfo& item :
         installation.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System)) {
        const QString target = source.filePath(item.fileName());
        // symlink_status does not follow links, so a dangling link from the archive counts as
        // present and nothing is copied onto it. Only top-level names are compared: a directory
        // found in both trees is taken whole from the archive.
        if (fs::symlink_status(native(target)).type() != fs::file_type::not_found)
            continue;
        fs::copy(native(item.filePath()), native(target),
                 fs::copy_options::recursive | fs::copy_options::copy_symlinks, error);
        if (error)
            throw InstallError(QStringLiteral("%1 kann nicht übernommen werden: %2")
                                   .arg(item.fileName(), QString::fromStdString(error.message())));
    }
    // QTemporaryDir creates its directory for the owner alone. When that directory itself becomes
    // the installation, other users could not enter it without this.
    fs::permissions(native(source.path()), fs::status(native(m_installation_dir)).permissions(), error);

    QTemporaryDir old_place(parent + QStringLiteral("/quorvia_old_XXXXXX"));
    if (!old_place.isValid())
        throw InstallError(
            QStringLiteral("Platz für die alte Installation fehlt: %1").arg(old_place.errorString()));
    const QString old_tree = old_place.filePath(QStringLiteral("quorvia"));
    // Between the two renames nothing exists at the installation path, which is why all the slow
    // copying is done before.
    fs::rename(native(m_installation_dir), native(old_tree), error);
    if (error)
        throw InstallError(QStringLiteral("Installation kann nicht ersetzt werden: %1")
                               .arg(QString::fromStdString(error.message())));
    fs::rename(native(source.path()), native(m_installation_dir), error);
    if (error) {
        // Has its own error code, because the message below still needs the reason of the failed
        // switch. The old tree must move back before old_place is destroyed and deletes what it
        // holds.
        std::error_code restore_error;
        fs::rename(native(old_tree), native(m_installation_dir), restore_error);
        if (restore_error)
            qCCritical(lc_portable_install).noquote()
                << QStringLiteral("Alte Installation konnte nicht zurückgeholt werden; Backup liegt in %1")
                       .arg(backup);
        throw InstallError(QStringLiteral("Installation kann nicht ersetzt werden: %1")
                               .arg(QString::fromStdString(error.message())));
    }
}
