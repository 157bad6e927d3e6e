#pragma once

// Light and dark appearance of the whole application, remembered in ~/.config/quorvia/settings.json.

#include <QPalette>
#include <QString>

class ThemeManager {
public:
    static inline const QString LIGHT_THEME = QStringLiteral("light");
    static inline const QString DARK_THEME = QStringLiteral("dark");
    static inline const QString DARK_STYLE_SHEET =
        QStringLiteral("QToolTip { color: #e0e0e0; background-color: #353535; border: 1px solid #555555; }");

    // Loads the saved theme name; applies nothing yet.
    ThemeManager();

    QString current_theme = LIGHT_THEME;

    // Applies the theme by name (any name but "light" gets the dark look) and saves it.
    void apply_theme();
    void apply_theme(const QString& theme);
    void toggle_theme();
    bool is_dark_mode() const;

    // Text of the menu entry that switches to the other theme.
    QString toggle_action_text() const;

    static QPalette light_palette();
    static QPalette dark_palette();

private:
    void _load_settings();
    void _save_settings();
};

// The one theme manager of the process, created and loaded on first use.
ThemeManager& get_theme_manager();
