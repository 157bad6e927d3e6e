/*
 * Prepares the Qt application object at start-up: its identity, Qt's own texts in German, and an
 * icon theme that holds action icons. A translation that cannot be loaded is logged and reported
 * as false, while an unusable theme is replaced by Adwaita.
 */
#include "ui/application.h"

#include "config.h"

#include <QApplication>
#include <QIcon>
#include <QLibraryInfo>
#include <QLoggingCategory>
#include <QTranslator>

namespace {
Q_LOGGING_CATEGORY(lc_application, "ui.application")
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
        qCWarning(lc_application).noquote()
            << QStringLiteral("Qt-Übersetzung qtbase_de nicht gefunden in %1").arg(directory);
        delete translator;
        return false;
    }
    // Installing does not transfer ownership: the translator lives on as a child of the
    // application.
    app.installTranslator(translator);
    return true;
}

// Outside any namespace, as Q_INIT_RESOURCE requires; the resources live in a static library.
static void init_icon_resources() {
    Q_INIT_RESOURCE(resources);
}

void setup_icon_theme() {
    init_icon_resources();
    // Without a desktop session Qt names no theme (or only hicolor, which holds no action icons).
    const QString current = QIcon::themeName();
    // The probe for one common action icon also catches a theme that has a name but cannot supply
    // such icons.
    if (current.isEmpty() || current == QLatin1String("hicolor") ||
        !QIcon::hasThemeIcon(QStringLiteral("view-refresh"))) {
        QIcon::setThemeName(QStringLiteral("Adwaita"));
        qCInfo(lc_application).noquote() << QStringLiteral("Symbolthema: Adwaita (statt '%1')").arg(current);
    }
    QStringList paths = QIcon::fallbackSearchPaths();
    // Checking first keeps a repeated call from adding the path twice.
    if (!paths.contains(QLatin1String(FALLBACK_ICON_PATH)))
        paths.append(QLatin1String(FALLBACK_ICON_PATH));
    QIcon::setFallbackSearchPaths(paths);
}
