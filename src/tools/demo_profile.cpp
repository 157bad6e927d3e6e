// Saves the connection profile "Demo" for the local demo directory, with its password in the
// credential store. Used by scripts/run.sh; reads the demo's settings file (KEY=value lines).

#include "config.h"
#include "stores/connection_manager.h"

#include <QCoreApplication>
#include <QFile>
#include <QHash>

#include <cstdio>

int main(int argc, char* argv[]) {
    setup_logging();
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "Aufruf: quorvia-demo-profile DEMO_EINSTELLUNGSDATEI\n");
        return 2;
    }
    QFile file(QString::fromLocal8Bit(argv[1]));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        std::fprintf(stderr, "Einstellungsdatei nicht lesbar: %s\n", qPrintable(file.errorString()));
        return 1;
    }
    QHash<QString, QString> settings;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        const qsizetype eq = line.indexOf(u'=');
        if (eq > 0 && !line.startsWith(u'#'))
            settings.insert(line.left(eq), line.mid(eq + 1));
    }
    for (const char* key : {"BASE_DN", "ADMIN_DN", "ADMIN_PASSWORD", "PORT"}) {
        if (settings.value(QString::fromLatin1(key)).isEmpty()) {
            std::fprintf(stderr, "Einstellung %s fehlt in %s\n", key, argv[1]);
            return 1;
        }
    }

    ConnectionParams params;
    params.server = QStringLiteral("ldap://127.0.0.1:%1").arg(settings.value(QStringLiteral("PORT")));
    params.username = settings.value(QStringLiteral("ADMIN_DN"));
    params.password = settings.value(QStringLiteral("ADMIN_PASSWORD"));
    params.base_dn = settings.value(QStringLiteral("BASE_DN"));
    ConnectionManager profiles;
    QString password_error;
    if (!profiles.save_connection(QStringLiteral("Demo"), params, &password_error))
        return 1;
    // Saved without its password (no credential store): Quorvia asks for it when connecting.
    if (!password_error.isEmpty())
        std::fprintf(stderr,
                     "Das Passwort konnte nicht im Schlüsselbund gespeichert werden: %s. "
                     "Es wird beim Verbinden abgefragt.\n",
                     qPrintable(password_error));
    return 0;
}
