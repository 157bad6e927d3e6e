#include "utils/number_format.h"

#include <QLocale>

QString german_number(qint64 number) {
    static const QLocale german(QLocale::German, QLocale::Germany);
    return german.toString(number);
}
