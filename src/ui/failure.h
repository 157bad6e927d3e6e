#pragma once

// How the windows show what went wrong: one box titled "Fehler" through the prompts seam, and the
// same failure in the log.

#include "utils/error.h"

#include <QString>

class QWidget;

// Shows `message` in a box titled "Fehler" and logs it, or `log_line` when the log needs other
// words than the box.
void report_failure(QWidget* parent, const QString& message, const QString& log_line = {});
