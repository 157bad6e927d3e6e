/*
 * Logs the failure before showing the box, so the entry exists even while the box is still open.
 */
#include "ui/failure.h"

#include "ui/prompts.h"

#include <QLoggingCategory>

namespace {
Q_LOGGING_CATEGORY(lc_failure, "ui.failure")
}

void report_failure(QWidget* parent, const QString& message, const QString& log_line) {
    qCCritical(lc_failure).noquote() << (log_line.isEmpty() ? message : log_line);
    prompts().critical(parent, QStringLiteral("Fehler"), message);
}
