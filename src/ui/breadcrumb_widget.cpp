/*
 * Shows a DN as a row of clickable steps from the root down to the entry. set_dn splits the DN,
 * removes the old steps and builds new ones; clicking a step emits its DN and changes nothing here
 * by itself. Steps above the base DN and the entry itself are disabled. The base is read only
 * while steps are being built, so set_base_dn has to come before the set_dn it should affect.
 */
#include "ui/breadcrumb_widget.h"

#include "ldap/dn.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

namespace {

QString step_icon(const QString& attribute_type) {
    const QString type = attribute_type.toLower();
    if (type == u"dc")
        return QStringLiteral("🌐");
    if (type == u"o")
        return QStringLiteral("🏢");
    if (type == u"ou")
        return QStringLiteral("📁");
    if (type == u"cn" || type == u"uid")
        return QStringLiteral("👤");
    return QStringLiteral("📄");
}

// Escapes stay as written: the step shows the RDN value the way the DN spells it.
QString step_text(const QString& component) {
    // Only the first equals sign separates type and value: "ou=A=B" shows the folder icon and
    // "A=B".
    const qsizetype equals = component.indexOf(u'=');
    if (equals < 0)
        return component;
    return step_icon(component.left(equals)) + u' ' + component.mid(equals + 1);
}

// A DN in the form used to compare steps with the base: components trimmed, lower case.
QString comparable(const QStringList& components) {
    return components.join(u',').toLower();
}

} // namespace

BreadcrumbWidget::BreadcrumbWidget(QWidget* parent) : QFrame(parent) {
    setObjectName(QStringLiteral("breadcrumb_widget"));
    setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
    setMaximumHeight(32);
    m_layout = new QHBoxLayout(this);
    m_layout->setContentsMargins(8, 2, 8, 2);
    m_layout->setSpacing(0);
    auto* root = new QLabel(QStringLiteral("🌐"), this);
    root->setObjectName(QStringLiteral("breadcrumb_root"));
    root->setToolTip(QStringLiteral("Root"));
    m_layout->addWidget(root);
    // set_dn relies on this frame: the root symbol stays at index 0 and the stretch stays last.
    m_layout->addStretch(1);
}

// Returns the components entry first, trimmed and without empty ones; an empty DN gives an empty
// list.
QStringList BreadcrumbWidget::split_components(const QString& dn) {
    QStringList components;
    QString rest = dn;
    while (!rest.isEmpty()) {
        const DnSplit split = split_dn(rest);
        const QString component = split.first_rdn.trimmed();
        if (!component.isEmpty())
            components.append(component);
        rest = split.parent_dn;
    }
    return components;
}

void BreadcrumbWidget::set_base_dn(const QString& base_dn) {
    m_base_key = comparable(split_components(base_dn));
}

void BreadcrumbWidget::set_dn(const QString& dn) {
    m_current_dn = dn;

    // Everything between the root symbol (first) and the stretch (last) goes.
    while (m_layout->count() > 2) {
        // Always index 1, because the remaining items move up. takeAt hands over the layout item,
        // whose deletion leaves the widget alone, hence the separate deleteLater.
        QLayoutItem* item = m_layout->takeAt(1);
        // Later, because a step's own click may have led here.
        if (QWidget* widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }

    const QStringList components = split_components(dn);
    // Runs backwards because the components start with the entry, while the row starts at the top.
    for (qsizetype i = components.size() - 1; i >= 0; --i) {
        const QString step_dn = components.mid(i).join(u',');
        const bool is_entry = i == 0;
        const QString step_key = comparable(components.mid(i));
        // The leading comma demands a whole component and a true ancestor: with base
        // "ou=it,dc=example,dc=org", the steps "dc=org" and "dc=example,dc=org" match, the base
        // itself does not. Without a base nothing counts as above it.
        const bool above_base = !m_base_key.isEmpty() && m_base_key.endsWith(u',' + step_key);

        auto* separator = new QLabel(QStringLiteral(" › "), this);
        separator->setObjectName(QStringLiteral("breadcrumb_separator"));
        separator->setStyleSheet(QStringLiteral("color: gray;"));
        m_layout->insertWidget(m_layout->count() - 1, separator);

        auto* button = new QPushButton(step_text(components.at(i)), this);
        button->setObjectName(QStringLiteral("breadcrumb_step"));
        button->setProperty("step_dn", step_dn);
        button->setFlat(true);
        button->setCursor(Qt::PointingHandCursor);
        button->setToolTip(step_dn);
        button->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Preferred);
        // Tested first, so the last step is bold and disabled even when it lies above the base.
        if (is_entry) {
            button->setStyleSheet(
                QStringLiteral("QPushButton { font-weight: bold; border: none; padding: 2px 6px; }"));
            button->setEnabled(false);
        } else if (above_base) {
            button->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 2px 6px; }"));
            button->setCursor(Qt::ArrowCursor);
            button->setEnabled(false);
        } else {
            button->setStyleSheet(QStringLiteral(
                "QPushButton { border: none; padding: 2px 6px; color: #3498db; }"
                "QPushButton:hover { text-decoration: underline; background-color: rgba(52, 152, 219, 0.1); "
                "border-radius: 3px; }"));
            // step_dn is captured by value, since the loop variable is gone by the time of a
            // click.
            connect(button, &QPushButton::clicked, this,
                    [this, step_dn] { emit breadcrumb_clicked(step_dn); });
        }
        m_layout->insertWidget(m_layout->count() - 1, button);
    }
}
