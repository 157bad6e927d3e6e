#pragma once

// Process-wide set-up of the Qt application object.

class QApplication;

// Names the application for the Qt settings store: organisation "Tallgrove", application "Quorvia".
void set_application_identity();

// Loads Qt's German translation of its own texts (standard buttons read "Ja", "Nein",
// "Abbrechen"). Returns false, after logging a warning, when it is not installed.
bool install_qt_translation(QApplication& app);
