#include "utils/json_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace json_file {

std::optional<Json> read(const QString& path) {
    QFile file(path);
    if (!file.exists())
        return std::nullopt;
    if (!file.open(QIODevice::ReadOnly))
        throw JsonFileError(QStringLiteral("%1: %2").arg(path, file.errorString()));
    const QByteArray data = file.readAll();
    try {
        return Json::parse(data.constBegin(), data.constEnd());
    } catch (const nlohmann::json::exception& e) {
        throw JsonFileError(QStringLiteral("%1: %2").arg(path, QString::fromUtf8(e.what())));
    }
}

QByteArray serialize(const Json& value, int indent) {
    const std::string text = value.dump(indent, ' ', true, Json::error_handler_t::replace);
    return QByteArray::fromStdString(text);
}

void write(const QString& path, const Json& value, int indent) {
    const QFileInfo info(path);
    if (!QDir().mkpath(info.absolutePath()))
        throw JsonFileError(QStringLiteral("Verzeichnis kann nicht angelegt werden: %1").arg(info.absolutePath()));
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw JsonFileError(QStringLiteral("%1: %2").arg(path, file.errorString()));
    const QByteArray data = serialize(value, indent);
    if (file.write(data) != data.size() || !file.commit())
        throw JsonFileError(QStringLiteral("%1: %2").arg(path, file.errorString()));
}

bool keep_as_backup(const QString& path) {
    if (!QFile::exists(path))
        return false;
    const QString backup = path + QStringLiteral(".bak");
    QFile::remove(backup);
    return QFile::rename(path, backup);
}

}  // namespace json_file
