#pragma once

#include <QDialog>
#include <QList>
#include <QString>

class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QPushButton;
class TreeColumnsManager;

struct CommonAttribute {
    QString attribute;
    QString header;
};

// The attributes the column dialog offers for adding, in this order.
extern const QList<CommonAttribute> COMMON_ATTRIBUTES;

// Lets the user pick, order, add and reset the columns of the directory tree.
class ColumnConfigDialog : public QDialog {
    Q_OBJECT

public:
    // Works on the process-wide column store.
    explicit ColumnConfigDialog(QWidget* parent = nullptr);
    // Works on the given store, which must outlive the dialog (tests).
    explicit ColumnConfigDialog(TreeColumnsManager& manager, QWidget* parent = nullptr);

    void _add_column();
    void _remove_column();
    void _move_up();
    void _move_down();
    void _add_custom_column();
    void _reset_to_defaults();
    // OK: stores the active list as the new column order and closes.
    void _apply();

signals:
    void columns_changed();

private:
    void _build_ui();
    void _fill_lists();
    void _update_buttons();
    void _move_current(int offset);
    QListWidgetItem* _make_active_item(const QString& header, const QString& attribute);

    TreeColumnsManager& m_manager;
    QListWidget* m_active_list = nullptr;
    QListWidget* m_available_list = nullptr;
    QPushButton* m_up_button = nullptr;
    QPushButton* m_down_button = nullptr;
    QPushButton* m_remove_button = nullptr;
    QPushButton* m_add_button = nullptr;
    QLineEdit* m_custom_attribute = nullptr;
    QLineEdit* m_custom_label = nullptr;
};
