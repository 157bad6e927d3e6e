#pragma once

// The German text of a failed directory read, as a figure or a view shows it after "Fehler: ":
// a lost connection, missing rights and a missing base are named as such.

#include <QString>

#include <exception>

QString read_failure_text(const std::exception& error);
