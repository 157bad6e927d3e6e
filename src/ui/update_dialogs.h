#pragma once

// The update dialog (announces a version, starts the update and follows its progress) and the
// update settings dialog, plus the presenter through which the update manager shows them.

#include "updater/update_manager.h"

#include <QDialog>
#include <QTimer>
#include <QVariantMap>

class QCheckBox;
class QComboBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QSpinBox;
class QWidget;

class UpdateDialog : public QDialog {
    Q_OBJECT

public:
    UpdateDialog(const QVariantMap& update_info, QWidget* parent = nullptr);

    // Sets the bar and, when the message is not empty, the progress label.
    void set_progress(int value, const QString& message = QString());
    // The installation succeeded: "Update abgeschlossen!" and the button "Neu starten".
    void show_completed();
    // Download, verification or installation failed; the failure text is already shown.
    void show_failed();

    bool remind_later() const { return m_remind_later; }
    bool update_running() const { return m_started && !m_completed; }

    QPushButton* skip_button = nullptr;
    QPushButton* remind_button = nullptr;
    QPushButton* update_button = nullptr;
    QLabel* progress_label = nullptr;
    QProgressBar* progress_bar = nullptr;

signals:
    void update_started();

private:
    void _on_update_button();
    void _simulate_step();

    QVariantMap m_update_info;
    QWidget* m_progress_area = nullptr;
    // Shows activity until the first real progress arrives; never claims completion.
    QTimer m_simulation;
    int m_simulated = 0;
    bool m_started = false;
    bool m_completed = false;
    bool m_remind_later = false;
};

class UpdateSettingsDialog : public QDialog {
    Q_OBJECT

public:
    UpdateSettingsDialog(UpdateManager* update_manager, QWidget* parent = nullptr);

    static inline const QStringList DOWNLOAD_BEHAVIORS = {QStringLiteral("Nachfragen"),
                                                          QStringLiteral("Automatisch herunterladen"),
                                                          QStringLiteral("Nur benachrichtigen")};

    QCheckBox* auto_check_box = nullptr;
    QSpinBox* interval_spin = nullptr;
    QCheckBox* prerelease_box = nullptr;
    QComboBox* behavior_combo = nullptr;
    QLabel* current_version_label = nullptr;
    QLabel* last_check_label = nullptr;
    QPushButton* check_now_button = nullptr;
    QPushButton* save_button = nullptr;
    QPushButton* cancel_button = nullptr;

private:
    void _check_now();
    void _save();

    UpdateManager* m_manager;
};

// Shows the update system's dialogs and messages through the prompts seam.
class WidgetUpdatePresenter : public UpdatePresenter {
public:
    void information(const QString& title, const QString& text) override;
    void warning(const QString& title, const QString& text) override;
    UpdateDialogOutcome run_update_dialog(UpdateManager& manager, const QVariantMap& update_info,
                                          QObject* parent) override;

protected:
    // Runs the dialog modally; tests drive it instead.
    virtual int exec_dialog(UpdateDialog& dialog);
};

// Makes the update manager show its dialogs with widgets (once per process, at start).
void install_update_presenter();
