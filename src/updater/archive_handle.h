#pragma once

// What the updater's archive readers and writers share: an owning handle and the library's
// error text in German surroundings.

#include <QString>

#include <archive.h>

#include <memory>

// Freed with archive_read_free or archive_write_free, as fits the handle.
using ArchivePtr = std::unique_ptr<struct archive, int (*)(struct archive*)>;

inline QString archive_error(struct archive* a) {
    const char* text = archive_error_string(a);
    return text ? QString::fromUtf8(text) : QStringLiteral("unbekannter Fehler");
}
