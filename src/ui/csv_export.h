#pragma once

// What every CSV export of the windows shares: the choice between the spreadsheet form (the
// default) and the form the file format fixes, and the save dialog that starts in the folder the
// user last exported to (the home folder the first time) with a German file name.

#include "utils/csv_writer.h"

#include <QString>

class QComboBox;
class QWidget;

// A drop-down "CSV für Tabellenkalkulation" / `standard_label`, named "csv_style_combo".
QComboBox* make_csv_style_combo(const QString& standard_label, QWidget* parent = nullptr);
CsvStyle csv_style(const QComboBox* combo);

// "{stem}_{yyyyMMdd}.csv" with today's date.
QString dated_csv_name(const QString& stem);

// The save prompt, proposing `file_name` in the last export folder; an empty text when cancelled.
// The chosen folder is remembered for the next export.
QString ask_export_path(QWidget* parent, const QString& title, const QString& file_name, const QString& filter);
