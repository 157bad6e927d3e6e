/*
 * Formats whole numbers with a fixed German locale, so the digit grouping does not follow the
 * system's language settings.
 */
#include "utils/number_format.h"

#include <QLocale>

QString german_number(qint64 number) {
    static const QLocale german(QLocale::German, QLocale::Germany);
    return german.toString(number);
}

QString german_count(qint64 number, const QString& singular, const QString& plural) {
    return german_number(number) + QLatin1Char(' ') + (number == 1 ? singular : plural);
}
