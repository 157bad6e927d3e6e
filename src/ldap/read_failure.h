#pragma once

// The German text a view shows when a whole-directory read fails: missing rights, a vanished
// base and a dropped connection are named as such, anything else shows the server's own text.

#include <QString>

#include <exception>

QString read_failure_text(const std::exception& error);
