#pragma once

// The password building blocks with widgets: the strength bar and the dialog "Passwort ändern",
// in which a new password is typed or generated, rated and hashed. The dialog never writes to
// the directory; the caller stores what get_password() returns.

#include <QDialog>
#include <QProgressBar>
#include <QString>

#include <optional>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;

class PasswordStrengthMeter : public QProgressBar {
    Q_OBJECT

public:
    explicit PasswordStrengthMeter(QWidget* parent = nullptr);
    void set_strength(int strength);
    // The fill colour for a score (#e74c3c, #e67e22, #f1c40f or #27ae60).
    static QString color_for(int strength);
};

class PasswordDialog : public QDialog {
    Q_OBJECT

public:
    // Whether the caller stores the password with the rest of an entry (the editors) or writes it
    // at once (the entry's context menu); only the first gets the hint about saving the entry.
    enum class Use { SavedWithEntry, WrittenAtOnce };

    static inline const QString HINT =
        QStringLiteral("💡 Hinweis: SSHA ist die empfohlene Methode für OpenLDAP.");
    static inline const QString SAVE_HINT =
        QStringLiteral(" Das Passwort wird erst beim Speichern des Eintrags geändert.");

    // `dn` is accepted for the caller's convenience and not shown or used.
    explicit PasswordDialog(QWidget* parent = nullptr, const QString& dn = {}, Use use = Use::SavedWithEntry);

    // The hashed value after an accepted end; no value otherwise.
    std::optional<QString> get_password() const { return m_result; }
    QString selected_method() const;

public slots:
    void accept() override;

private:
    void _build_ui(Use use);
    void _on_password_changed();
    void _check_confirmation();
    void _set_visible(bool visible);
    void _generate();
    void _copy();

    QLineEdit* m_password = nullptr;
    QLineEdit* m_confirm = nullptr;
    QPushButton* m_toggle = nullptr;
    PasswordStrengthMeter* m_meter = nullptr;
    QLabel* m_strength_label = nullptr;
    QSpinBox* m_length = nullptr;
    QCheckBox* m_lower = nullptr;
    QCheckBox* m_upper = nullptr;
    QCheckBox* m_digits = nullptr;
    QCheckBox* m_special = nullptr;
    QPushButton* m_copy = nullptr;
    QComboBox* m_method = nullptr;
    std::optional<QString> m_result;
};
