/*
 * Replaces files as a whole and holds the low-level helpers for this. An AtomicFile opens a
 * temporary sibling in its constructor, takes data through write() and puts it in place with
 * commit(); without a commit, the destructor removes the sibling. Errors travel as errno values to
 * _fail(), which cleans up and throws with a German text.
 */
#include "utils/safe_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int NAME_ATTEMPTS = 100;

QString random_suffix() {
    static constexpr char LETTERS[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    QString suffix;
    // The size less one leaves out the array's terminating NUL.
    for (int i = 0; i < 8; ++i)
        suffix += QLatin1Char(LETTERS[QRandomGenerator::global()->bounded(int(sizeof(LETTERS) - 1))]);
    return suffix;
}

} // namespace

QString file_error_text(int error) {
    switch (error) {
    case ENOSPC:
        return QStringLiteral("Kein Speicherplatz mehr auf dem Datenträger");
    case EDQUOT:
        return QStringLiteral("Speicherkontingent überschritten");
    case EFBIG:
        return QStringLiteral("Die Datei überschreitet die erlaubte Dateigröße");
    case EACCES:
    case EPERM:
        return QStringLiteral("Keine Berechtigung");
    case EROFS:
        return QStringLiteral("Das Dateisystem ist schreibgeschützt");
    case ENOENT:
        return QStringLiteral("Das Verzeichnis existiert nicht");
    case ENOTDIR:
        return QStringLiteral("Ein Teil des Pfades ist kein Verzeichnis");
    case EISDIR:
        return QStringLiteral("Am Ziel liegt ein Verzeichnis");
    case EIO:
        return QStringLiteral("Ein-/Ausgabefehler des Datenträgers");
    default:
        return QStringLiteral("%1 (Fehler %2)").arg(QString::fromLocal8Bit(std::strerror(error))).arg(error);
    }
}

AtomicFile::AtomicFile(const QString& path, Access access) : m_path(path) {
    const QByteArray target = QFile::encodeName(path);
    struct stat existing {};
    mode_t keep_mode = 0;
    // lstat looks at the name itself, so a link counts as existing but its target's mode is not
    // taken over: S_ISREG is false for a link.
    if (::lstat(target.constData(), &existing) == 0) {
        m_target_existed = true;
        if (access == Access::Shared && S_ISREG(existing.st_mode))
            keep_mode = existing.st_mode & 0777;
    }
    const QFileInfo info(path);
    const QString prefix = info.absolutePath() + QStringLiteral("/.") + info.fileName() + u'.';
    // Created exclusively under a fresh name, so nothing planted there is opened; the kernel
    // applies the umask to a shared file's 0666.
    const mode_t create_mode = access == Access::Private ? 0600 : 0666;
    for (int attempt = 0; attempt < NAME_ATTEMPTS && m_fd < 0; ++attempt) {
        m_temp_path = prefix + random_suffix() + QStringLiteral(".tmp");
        m_fd = ::open(QFile::encodeName(m_temp_path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                      create_mode);
        // Only a name collision is worth another suffix. Any other error, such as a missing
        // directory, would repeat on each attempt.
        if (m_fd < 0 && errno != EEXIST)
            break;
    }
    // errno is copied first because clearing the path may change it. The path is cleared because
    // no file was created, so _fail() must not unlink one.
    if (m_fd < 0) {
        const int error = errno;
        m_temp_path.clear();
        _fail(error);
    }
    // A kept mode is set explicitly because the umask has cut the one given to open(): 0666 under
    // umask 022 became 0644, yet a replaced 0664 file must stay 0664. With 0 there is no mode to
    // carry over and the created one stands.
    const mode_t mode = access == Access::Private ? 0600 : keep_mode;
    if (mode != 0 && ::fchmod(m_fd, mode) != 0)
        _fail(errno);
}

AtomicFile::~AtomicFile() {
    if (m_fd >= 0)
        ::close(m_fd);
    if (!m_temp_path.isEmpty())
        ::unlink(QFile::encodeName(m_temp_path).constData());
}

void AtomicFile::write(QByteArrayView data) {
    if (const int error = write_fully(m_fd, data))
        _fail(error);
}

void AtomicFile::commit() {
    // Space a file system allots late (delayed allocation, network file systems) fails here at
    // the latest, before the old file is given up.
    if (::fsync(m_fd) != 0)
        _fail(errno);
    const int fd = m_fd;
    // Given up before close() is checked, so that neither _fail() nor the destructor closes the
    // same number again; by then it could belong to another file.
    m_fd = -1;
    if (::close(fd) != 0)
        _fail(errno);
    // rename() replaces a link in the target's place, not the file it points to.
    if (::rename(QFile::encodeName(m_temp_path).constData(), QFile::encodeName(m_path).constData()) != 0)
        _fail(errno);
    // From here the temporary name no longer exists, and an empty path tells the destructor that
    // there is nothing to unlink.
    m_temp_path.clear();
    // The new name itself survives a crash only once the directory is on disk.
    const int dir = ::open(QFile::encodeName(QFileInfo(m_path).absolutePath()).constData(),
                           O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Errors are ignored here: the rename has already happened, so throwing would wrongly report
    // the old file as unchanged.
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

// Takes the error as an argument because close() and unlink() below may overwrite errno. It cleans
// up by itself, since a constructor that throws never gets its destructor run.
void AtomicFile::_fail(int error) {
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    if (!m_temp_path.isEmpty()) {
        ::unlink(QFile::encodeName(m_temp_path).constData());
        m_temp_path.clear();
    }
    QString message =
        QStringLiteral("%1 konnte nicht geschrieben werden: %2").arg(m_path, file_error_text(error));
    if (m_target_existed)
        message += QStringLiteral("; die bisherige Datei bleibt unverändert");
    throw FileWriteError(message);
}

int write_fully(int fd, QByteArrayView data) {
    const char* at = data.data();
    qsizetype left = data.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, at, size_t(left));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        // write() may take only part: after 4096 of 10000 bytes, the next round starts at offset
        // 4096 with 5904 left.
        at += written;
        left -= written;
    }
    return 0;
}

int open_anonymous_temp_file() {
    const QByteArray dir = QFile::encodeName(QDir::tempPath());
    int fd = ::open(dir.constData(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    // Only these errors lead to the named file; others, such as a full disk or missing permission,
    // are reported below.
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        // A file system without O_TMPFILE: a named file, unlinked before anything is written.
        QByteArray name = dir + "/quorvia-XXXXXX";
        // mkostemp fills in the X characters inside `name`, so the unlink below must use this same
        // buffer.
        fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd >= 0)
            ::unlink(name.constData());
    }
    if (fd < 0)
        throw FileWriteError(QStringLiteral("Temporäre Datei in %1 kann nicht angelegt werden: %2")
                                 .arg(QDir::tempPath(), file_error_text(errno)));
    return fd;
}

void write_file_atomically(const QString& path, QByteArrayView data, AtomicFile::Access access) {
    AtomicFile file(path, access);
    file.write(data);
    file.commit();
}
