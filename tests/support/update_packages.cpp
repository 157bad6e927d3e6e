/*
 * Builds a throwaway package tree in a temporary directory and has dpkg-deb pack it. Each failure
 * that is detected comes back as text, and an empty string means success.
 */
#include "support/update_packages.h"

#include "support/test_env.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>

bool deb_builder_available() {
    return !QStandardPaths::findExecutable(QStringLiteral("dpkg-deb")).isEmpty();
}

QString build_quorvia_deb(const QString& path, const QString& version, qint64 payload_bytes) {
    QTemporaryDir root;
    if (!root.isValid())
        return root.errorString();
    write_file(root.filePath(QStringLiteral("DEBIAN/control")),
               "Package: quorvia\nVersion: " + version.toUtf8() +
                   "\nArchitecture: amd64\nMaintainer: Tallgrove <quorvia@example.org>\n"
                   "Description: Testpaket\n");
    // dpkg-deb wants the usual directory modes, whatever the umask.
    const auto open_dir = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                          QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther;
    QFile::setPermissions(root.path(), open_dir);
    QFile::setPermissions(root.filePath(QStringLiteral("DEBIAN")), open_dir);
    QByteArray payload(payload_bytes, '\0');
    // Fills whole 32-bit words: 1024 bytes take 256 of them. With a size not divisible by four,
    // the last one to three bytes stay zero.
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(payload.data()), payload_bytes / 4);
    write_file(root.filePath(QStringLiteral("usr/share/quorvia/payload")), payload);
    QProcess builder;
    // Error output joins standard output, so readAll() below returns dpkg-deb's messages too.
    builder.setProcessChannelMode(QProcess::MergedChannels);
    builder.start(QStringLiteral("dpkg-deb"), {QStringLiteral("--root-owner-group"), QStringLiteral("-Znone"),
                                               QStringLiteral("--build"), root.path(), path});
    // waitForFinished() is also false when the program could not start or needs over 60 seconds.
    // There may be no output then, but the prefix keeps the result non-empty.
    if (!builder.waitForFinished(60000) || builder.exitStatus() != QProcess::NormalExit ||
        builder.exitCode() != 0)
        return QStringLiteral("dpkg-deb: ") + QString::fromLocal8Bit(builder.readAll());
    return {};
}
