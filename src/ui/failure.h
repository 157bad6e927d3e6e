#pragma once

// How the windows show what went wrong: one box titled "Fehler" through the prompts seam, and the
// same failure in the log.

#include <QString>

#include <exception>

class QWidget;

// The German text an error carries (the client's errors keep their message in what()).
inline QString error_text(const std::exception& error) {
    return QString::fromUtf8(error.what());
}

// Shows `message` in a box titled "Fehler" and logs it, or `log_line` when the log needs other
// words than the box.
void report_failure(QWidget* parent, const QString& message, const QString& log_line = {});
