#pragma once

// Process-wide set-up of the Qt application object.

class QApplication;

// Names the application for the Qt settings store: organisation "Tallgrove", application "Quorvia".
void set_application_identity();

// Loads Qt's German translation of its own texts (standard buttons read "Ja", "Nein",
// "Abbrechen"). Returns false, after logging a warning, when it is not installed.
bool install_qt_translation(QApplication& app);

// Icons by their freedesktop theme names: the desktop's theme, else the Adwaita theme (a package
// dependency), and for any name neither has, the fallback icons shipped in the resources.
void setup_icon_theme();

// Where the shipped fallback icons are found.
inline constexpr const char* FALLBACK_ICON_PATH = ":/icons";
