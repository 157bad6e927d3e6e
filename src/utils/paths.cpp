/*
 * Creates per-user directories and narrows directories and files to their owner with plain POSIX
 * calls. Failure is reported only through the return value.
 */
#include "utils/paths.h"

#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <cerrno>

#include <sys/stat.h>

bool ensure_private_dir(const QString& path) {
    const QString absolute = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    QStringList missing;
    // Climbs to the nearest existing ancestor and prepends each missing level, so mkdir runs
    // parent first: with only /a present, /a/b/c gives /a/b, then /a/b/c.
    for (QString current = absolute; !QFileInfo::exists(current);) {
        missing.prepend(current);
        const QString parent = QFileInfo(current).path();
        if (parent == current)
            break;
        current = parent;
    }
    for (const QString& dir : std::as_const(missing)) {
        // EEXIST passes because another process may create the directory after the check.
        if (::mkdir(QFile::encodeName(dir).constData(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    return QFileInfo(absolute).isDir() && ::chmod(QFile::encodeName(absolute).constData(), 0700) == 0;
}

bool make_private_file(const QString& path) {
    const QByteArray native = QFile::encodeName(path);
    struct stat info {};
    if (::lstat(native.constData(), &info) != 0)
        return false;
    // chmod follows links: the file a planted link points to is not ours to narrow.
    if (S_ISLNK(info.st_mode))
        return true;
    return ::chmod(native.constData(), 0600) == 0;
}
