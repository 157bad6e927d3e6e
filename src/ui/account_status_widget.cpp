/*
 * Shows the account state of one entry as a coloured banner with a button to lock or unlock it.
 * update_status() evaluates the attributes and remembers the DN and the lock state, which a click
 * sends out with lock_account_requested(). The widget changes no entry itself, so it shows the old
 * state until update_status() is called again.
 */
#include "ui/account_status_widget.h"

#include "ldap/account_rules.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

AccountStatusWidget::AccountStatusWidget(QWidget* parent) : QFrame(parent) {
    setObjectName(QStringLiteral("account_status"));
    setFrameShape(QFrame::StyledPanel);

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(8, 6, 8, 6);
    layout->setSpacing(12);

    m_icon_label = new QLabel(this);
    m_icon_label->setObjectName(QStringLiteral("account_status_icon"));
    m_icon_label->setFixedWidth(24);
    layout->addWidget(m_icon_label);

    m_status_label = new QLabel(this);
    m_status_label->setObjectName(QStringLiteral("account_status_text"));
    m_status_label->setWordWrap(true);
    // Keeps Qt from guessing the format: text that looks like markup is shown as it is.
    m_status_label->setTextFormat(Qt::PlainText);
    layout->addWidget(m_status_label, 1);

    m_lock_button = new QPushButton(this);
    m_lock_button->setObjectName(QStringLiteral("account_status_button"));
    m_lock_button->setFixedWidth(120);
    m_lock_button->hide();
    layout->addWidget(m_lock_button);
    connect(m_lock_button, &QPushButton::clicked, this, &AccountStatusWidget::_on_button_clicked);

    // Stays hidden, even when the parent is shown, until update_status() has something to show.
    hide();
}

void AccountStatusWidget::update_status(const AttributeMap& attributes, const QString& dn) {
    m_current_dn = dn;
    const account_rules::AccountStatus status =
        account_rules::evaluate_account_status(attributes, account_rules::now());
    m_user_entry = status.user_entry;

    if (!status.messages.isEmpty()) {
        m_status_label->setText(status.messages.join(QStringLiteral(" | ")));
        // A warning is known only by the sign in its text. A message without it gets the blue
        // information colours.
        const bool warning =
            std::any_of(status.messages.cbegin(), status.messages.cend(),
                        [](const QString& m) { return m.contains(QStringLiteral("⚠️")); });
        // Tested before the warning, so a locked account that also has a warning is shown in red.
        if (status.locked) {
            _apply_colors("#f8d7da", "#f5c6cb", "#721c24");
            m_icon_label->setText(QStringLiteral("🚫"));
        } else if (warning) {
            _apply_colors("#fff3cd", "#ffc107", "#856404");
            m_icon_label->setText(QStringLiteral("⚠️"));
        } else {
            _apply_colors("#d1ecf1", "#bee5eb", "#0c5460");
            m_icon_label->setText(QStringLiteral("ℹ️"));
        }
        show();
    } else if (status.user_entry) {
        m_status_label->setText(QStringLiteral("Konto aktiv"));
        _apply_colors("#d4edda", "#c3e6cb", "#155724");
        m_icon_label->setText(QStringLiteral("✅"));
        show();
    } else {
        hide();
    }

    m_locked = status.locked;
    if (m_user_entry) {
        if (m_locked) {
            m_lock_button->setText(QStringLiteral("🔓 Entsperren"));
            m_lock_button->setToolTip(QStringLiteral("Konto entsperren (entfernt pwdAccountLockedTime)"));
        } else {
            m_lock_button->setText(QStringLiteral("🔒 Sperren"));
            m_lock_button->setToolTip(QStringLiteral("Konto sperren (setzt pwdAccountLockedTime)"));
        }
    }
    // Depends on the entry alone, not on the messages: a banner for anything but a user entry has
    // no button.
    m_lock_button->setVisible(m_user_entry);
}

void AccountStatusWidget::_on_button_clicked() {
    // The second argument is the wanted state: a locked account sends false, which asks for
    // unlocking.
    if (!m_current_dn.isEmpty())
        emit lock_account_requested(m_current_dn, !m_locked);
}

void AccountStatusWidget::_apply_colors(const char* background, const char* border, const char* text) {
    // The frame is selected by its object name because QLabel is a QFrame too and would otherwise
    // get the border and background.
    setStyleSheet(
        QStringLiteral("QFrame#account_status { background-color: %1; border: 1px solid %2; "
                       "border-radius: 4px; } QLabel { color: %3; background: transparent; border: none; }")
            .arg(QLatin1String(background), QLatin1String(border), QLatin1String(text)));
}
