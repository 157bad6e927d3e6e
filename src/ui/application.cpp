#include "ui/application.h"

#include "config.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QLoggingCategory>
#include <QTranslator>

namespace {
Q_LOGGING_CATEGORY(lc, "ui.application")
}

void set_application_identity() {
    QCoreApplication::setOrganizationName(QStringLiteral("Tallgrove"));
    QCoreApplication::setApplicationName(QStringLiteral("Quorvia"));
    QCoreApplication::setApplicationVersion(APP_VERSION);
}

bool install_qt_translation(QApplication& app) {
    auto* translator = new QTranslator(&app);
    const QString directory = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    if (!translator->load(QStringLiteral("qtbase_de"), directory)) {
        qCWarning(lc).noquote()
            << QStringLiteral("Qt-Übersetzung qtbase_de nicht gefunden in %1").arg(directory);
        delete translator;
        return false;
    }
    app.installTranslator(translator);
    return true;
}
