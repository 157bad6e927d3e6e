/*
 * Builds the light and dark palettes, puts one of them on the running application and remembers
 * the choice in settings.json. The constructor only reads the saved name into current_theme;
 * nothing changes on screen until apply_theme() runs, which needs a live QApplication. A switch
 * sets style, palette and style sheet first, then current_theme, then the file. A JsonFileError
 * while loading or saving ends in the log and does not reach the caller.
 */
#include "ui/theme_manager.h"

#include "utils/json_file.h"
#include "utils/paths.h"

#include <QApplication>
#include <QLoggingCategory>
#include <QStyle>
#include <QStyleFactory>

#include <nlohmann/json.hpp>

namespace {
Q_LOGGING_CATEGORY(lc_theme_manager, "ui.theme_manager")

QString settings_file() {
    return user_config_file(QStringLiteral("settings.json"));
}

struct RoleColour {
    QPalette::ColorRole role;
    QColor light;
    QColor dark;
};

// Roles not listed keep the Fusion default.
const RoleColour ACTIVE_COLOURS[] = {
    {QPalette::Window, {240, 240, 240}, {45, 45, 45}},
    {QPalette::WindowText, {0, 0, 0}, {224, 224, 224}},
    {QPalette::Base, {255, 255, 255}, {30, 30, 30}},
    {QPalette::AlternateBase, {245, 245, 245}, {45, 45, 45}},
    {QPalette::ToolTipBase, {255, 255, 220}, {53, 53, 53}},
    {QPalette::ToolTipText, {0, 0, 0}, {224, 224, 224}},
    {QPalette::Text, {0, 0, 0}, {224, 224, 224}},
    {QPalette::Button, {240, 240, 240}, {45, 45, 45}},
    {QPalette::ButtonText, {0, 0, 0}, {224, 224, 224}},
    {QPalette::BrightText, {255, 0, 0}, {255, 0, 0}},
    {QPalette::Link, {0, 102, 204}, {51, 153, 255}},
    {QPalette::Highlight, {0, 120, 215}, {0, 120, 215}},
    {QPalette::HighlightedText, {255, 255, 255}, {255, 255, 255}},
    {QPalette::Light, {255, 255, 255}, {60, 60, 60}},
    {QPalette::Midlight, {227, 227, 227}, {52, 52, 52}},
    {QPalette::Dark, {160, 160, 160}, {20, 20, 20}},
    {QPalette::Mid, {180, 180, 180}, {35, 35, 35}},
    {QPalette::Shadow, {105, 105, 105}, {0, 0, 0}},
    // Fusion's default is dark grey, which vanishes on the dark base.
    {QPalette::PlaceholderText, {120, 120, 120}, {150, 150, 150}},
};

// Roles greyed out for disabled widgets; the same grey serves both themes.
const QPalette::ColorRole DISABLED_GREY_ROLES[] = {QPalette::Text, QPalette::ButtonText,
                                                   QPalette::HighlightedText};

QPalette make_palette(bool dark) {
    QPalette palette;
    // Fusion's own palette is the base, so roles missing from the table do not depend on the
    // palette currently set. The factory hands over ownership of the style, hence the delete; the
    // palette is a copy and survives it. If Fusion cannot be created, the default palette is the
    // base.
    if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion"))) {
        palette = fusion->standardPalette();
        delete fusion;
    }
    for (const RoleColour& entry : ACTIVE_COLOURS)
        palette.setColor(entry.role, dark ? entry.dark : entry.light);
    // Has to follow the loop above, because setColor() without a group also writes the disabled
    // group. In dark mode disabled Text is first 224, 224, 224 and only then 127, 127, 127.
    for (const QPalette::ColorRole role : DISABLED_GREY_ROLES)
        palette.setColor(QPalette::Disabled, role, QColor(127, 127, 127));
    return palette;
}
} // namespace

ThemeManager::ThemeManager() {
    _load_settings();
}

QPalette ThemeManager::light_palette() {
    return make_palette(false);
}

QPalette ThemeManager::dark_palette() {
    return make_palette(true);
}

void ThemeManager::apply_theme() {
    apply_theme(current_theme);
}

void ThemeManager::apply_theme(const QString& theme) {
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (!app) {
        qCWarning(lc_theme_manager).noquote() << QStringLiteral("Keine QApplication-Instanz gefunden");
        return;
    }
    // The style comes before the palette, because changing the style can reset the application
    // palette.
    QApplication::setStyle(QStringLiteral("Fusion"));
    if (theme == LIGHT_THEME) {
        QApplication::setPalette(light_palette());
        // Removes the tooltip rules that a previous dark theme left behind.
        app->setStyleSheet(QString());
    } else {
        QApplication::setPalette(dark_palette());
        app->setStyleSheet(DARK_STYLE_SHEET);
    }
    // Reached only with an application, so the early return above changes neither current_theme
    // nor the file.
    current_theme = theme;
    _save_settings();
    qCInfo(lc_theme_manager).noquote() << QStringLiteral("Theme gewechselt zu: %1").arg(theme);
}

void ThemeManager::toggle_theme() {
    apply_theme(current_theme == LIGHT_THEME ? DARK_THEME : LIGHT_THEME);
}

bool ThemeManager::is_dark_mode() const {
    return current_theme == DARK_THEME;
}

QString ThemeManager::toggle_action_text() const {
    return is_dark_mode() ? QStringLiteral("☀️ &Light Mode") : QStringLiteral("🌙 &Dark Mode");
}

void ThemeManager::_load_settings() {
    try {
        // No content or no "theme" key keeps the light default without a log entry. A wrong type
        // is thrown to the handler below, which logs it and falls back to light.
        const std::optional<Json> content = json_file::read(settings_file());
        if (!content)
            return;
        if (!content->is_object())
            throw JsonFileError(QStringLiteral("%1: kein JSON-Objekt").arg(settings_file()));
        const auto theme = content->find("theme");
        if (theme == content->end())
            return;
        if (!theme->is_string())
            throw JsonFileError(QStringLiteral("%1: \"theme\" ist kein Text").arg(settings_file()));
        current_theme = json_file::to_qstring(*theme);
    } catch (const JsonFileError& e) {
        qCWarning(lc_theme_manager).noquote()
            << QStringLiteral("Konnte Einstellungen nicht laden: %1").arg(e.message());
        current_theme = LIGHT_THEME;
    }
}

void ThemeManager::_save_settings() {
    try {
        // Other programs' or other versions' keys stay; an unreadable file is left alone
        // rather than replaced.
        Json settings = json_file::read(settings_file()).value_or(Json::object());
        if (!settings.is_object())
            throw JsonFileError(QStringLiteral("%1: kein JSON-Objekt").arg(settings_file()));
        settings["theme"] = json_file::from_qstring(current_theme);
        json_file::write(settings_file(), settings, 2);
    } catch (const JsonFileError& e) {
        qCCritical(lc_theme_manager).noquote()
            << QStringLiteral("Konnte Einstellungen nicht speichern: %1").arg(e.message());
    }
}

ThemeManager& get_theme_manager() {
    // Constructed once on the first call, even if several threads make that call at the same time.
    static ThemeManager instance;
    return instance;
}
