#pragma once

// Numbers shown to the user, in German form: digit grouping with "." ("1.717", "1.048.576").

#include <QString>

QString german_number(qint64 number);
