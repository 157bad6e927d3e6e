/*
 * Lets the user pick a CSV style and a target path for an export. The combo stores the style as an
 * integer in its item data, which csv_style turns back into the enum. ask_export_path reads the
 * last folder from the settings and writes it back after a choice.
 */
#include "ui/csv_export.h"

#include "ui/prompts.h"

#include <QComboBox>
#include <QDate>
#include <QDir>
#include <QFileInfo>
#include <QSettings>

namespace {

const QString LAST_FOLDER_KEY = QStringLiteral("export/last_folder");

// A fresh object per call; QSettings cannot be copied, so it has to be returned as a temporary.
QSettings settings() {
    return QSettings(QStringLiteral("Tallgrove"), QStringLiteral("Quorvia"));
}

} // namespace

QComboBox* make_csv_style_combo(const QString& standard_label, QWidget* parent) {
    auto* combo = new QComboBox(parent);
    combo->setObjectName(QStringLiteral("csv_style_combo"));
    combo->addItem(QStringLiteral("CSV für Tabellenkalkulation"), int(CsvStyle::Spreadsheet));
    combo->addItem(standard_label, int(CsvStyle::Standard));
    combo->setToolTip(QStringLiteral("Tabellenkalkulation: Semikolon, UTF-8 mit BOM, deutsche Angaben"));
    return combo;
}

CsvStyle csv_style(const QComboBox* combo) {
    return CsvStyle(combo->currentData().toInt());
}

QString dated_csv_name(const QString& stem) {
    return QStringLiteral("%1_%2.csv").arg(stem, QDate::currentDate().toString(QStringLiteral("yyyyMMdd")));
}

QString ask_export_path(QWidget* parent, const QString& title, const QString& file_name, const QString& filter) {
    QString folder = settings().value(LAST_FOLDER_KEY).toString();
    // A remembered folder that has since been deleted also falls back to home.
    if (folder.isEmpty() || !QFileInfo(folder).isDir())
        folder = QDir::homePath();
    const QString path = prompts().get_save_file(parent, title, QDir(folder).filePath(file_name), filter);
    // Cancelling leaves the remembered folder unchanged.
    if (!path.isEmpty())
        settings().setValue(LAST_FOLDER_KEY, QFileInfo(path).absolutePath());
    return path;
}
