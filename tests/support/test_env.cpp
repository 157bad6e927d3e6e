#include "support/test_env.h"

#include "updater/update_settings.h"
#include "utils/secret_store.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

bool running_in_ci() {
    return qgetenv("CI") == "true";
}

TempHome::TempHome() : m_old_home(qgetenv("HOME")) {
    qputenv("HOME", m_dir.path().toUtf8());
}

TempHome::~TempHome() {
    qputenv("HOME", m_old_home);
}

void disable_automatic_update_checks() {
    update_settings::store().setValue(update_settings::AUTO_CHECK, false);
}

bool credential_store_available() {
    static const bool available = [] {
        if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
            return false;
        KeychainSecretStore store(3000);
        const QString key = QStringLiteral("quorvia-test-probe");
        if (!store.store(SECRET_SERVICE, key, QStringLiteral("probe")))
            return false;
        const bool readable = store.read(SECRET_SERVICE, key).secret == QStringLiteral("probe");
        store.remove(SECRET_SERVICE, key);
        return readable;
    }();
    return available;
}

QByteArray read_file(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

void write_file(const QString& path, const QByteArray& data) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(data);
}
