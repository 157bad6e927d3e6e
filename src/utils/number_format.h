#pragma once

// Numbers shown to the user, in German form: digit grouping with "." ("1.717", "1.048.576").

#include <QString>

QString german_number(qint64 number);
// A count with its noun in singular or plural: "1 Ergebnis", "1.200 Ergebnisse".
QString german_count(qint64 number, const QString& singular, const QString& plural);
