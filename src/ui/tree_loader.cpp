#include "ui/tree_loader.h"

#include "ldap/dn.h"
#include "ldap/entry_rules.h"
#include "ui/busy_wait.h"

#include <QLocale>
#include <QLoggingCategory>
#include <QTreeWidgetItem>

#include <algorithm>

namespace {
Q_LOGGING_CATEGORY(lc, "ui.main_window")

// Entries asked for per page: large enough for few round trips, small enough for steady
// progress and a quick "Abbrechen".
constexpr int TREE_PAGE_SIZE = 1000;

QString value_text(const LdapValue& value) {
    return value.is_bytes() ? QStringLiteral("[Binärdaten]") : value.to_text();
}

// A configured column beyond the first: "_name" as a plain name, objectClass as the classes the
// drop rules read, any other attribute with its first two values.
QString column_text(const QString& attribute, const QString& dn, const AttributeMap& attributes,
                    const QStringList& object_classes) {
    if (attribute.compare(QLatin1String("objectClass"), Qt::CaseInsensitive) == 0)
        return object_classes.join(QLatin1Char(','));
    const auto find = [&attributes](const QString& name) {
        const LdapValues* values = attributes.find(name);
        return values ? values : attributes.find_ci(name);
    };
    if (attribute == QLatin1String("_name")) {
        for (const char* name : {"displayName", "cn", "uid", "ou", "o"})
            if (const LdapValues* values = find(QString::fromLatin1(name)); values && !values->isEmpty())
                return value_text(values->first());
        return first_rdn_value(dn);
    }
    const LdapValues* values = find(attribute);
    if (!values)
        return {};
    QStringList parts;
    for (qsizetype i = 0; i < values->size() && i < 2; ++i)
        parts.append(value_text(values->at(i)));
    return parts.join(QStringLiteral(", "));
}

} // namespace

// ---------------------------------------------------------------------------------------------
// TreeItemAssembler

TreeItemAssembler::TreeItemAssembler(QStringList columns) : m_columns(std::move(columns)) {}

TreeItemAssembler::~TreeItemAssembler() {
    // Items not handed over: a child is deleted with its parent, so only unparented ones.
    for (QTreeWidgetItem* item : m_items)
        if (!item->parent())
            delete item;
}

QStringList TreeItemAssembler::attributes_for(const QStringList& columns) {
    QStringList attributes{QStringLiteral("objectClass"), QStringLiteral("uid"),
                           QStringLiteral("cn"),          QStringLiteral("ou"),
                           QStringLiteral("o"),           QStringLiteral("description"),
                           QStringLiteral("displayName")};
    for (const QString& column : columns)
        if (column != QLatin1String("_name") && !attributes.contains(column, Qt::CaseInsensitive))
            attributes.append(column);
    return attributes;
}

void TreeItemAssembler::fill_item(QTreeWidgetItem* item, const EntryRecord& record,
                                  const QStringList& columns) {
    const QStringList classes = entry_rules::object_classes(record.attributes);
    item->setText(0, entry_rules::display_name(record.dn, record.attributes));
    for (qsizetype column = 1; column < columns.size(); ++column)
        item->setText(int(column), column_text(columns[column], record.dn, record.attributes, classes));
    item->setData(0, LdapTreeWidget::DN_ROLE, record.dn);
    item->setData(0, LdapTreeWidget::OBJECT_CLASSES_ROLE, classes);
    item->setToolTip(0, record.dn);
}

void TreeItemAssembler::add(const QList<EntryRecord>& records) {
    m_items.reserve(m_items.size() + size_t(records.size()));
    for (const EntryRecord& record : records) {
        if (QTreeWidgetItem* known = m_by_dn.value(record.dn)) {
            fill_item(known, record, m_columns);
            continue;
        }
        auto* item = new QTreeWidgetItem();
        fill_item(item, record, m_columns);
        const qsizetype position = qsizetype(m_items.size());
        m_items.push_back(item);
        m_by_dn.insert(record.dn, item);
        const DnSplit split = split_dn(record.dn);
        QTreeWidgetItem* parent = split.has_parent ? m_by_dn.value(split.parent_dn) : nullptr;
        if (parent && parent != item)
            parent->addChild(item);
        else
            m_waiting.emplace_back(item, position);
    }
}

QList<QTreeWidgetItem*> TreeItemAssembler::take_items(LdapTreeWidget::ItemIndex* index) {
    // Entries whose parent came later: attached in arrival order among their siblings.
    QHash<const QTreeWidgetItem*, qsizetype> positions;
    const auto position_of = [&](const QTreeWidgetItem* item) {
        if (positions.isEmpty())
            for (size_t i = 0; i < m_items.size(); ++i)
                positions.insert(m_items[i], qsizetype(i));
        return positions.value(item);
    };
    QList<QTreeWidgetItem*> top_level;
    for (const auto& [item, position] : m_waiting) {
        const DnSplit split = split_dn(item->data(0, LdapTreeWidget::DN_ROLE).toString());
        QTreeWidgetItem* parent = split.has_parent ? m_by_dn.value(split.parent_dn) : nullptr;
        // A parent found below its own child (a cycle of DNs) cannot hold it.
        for (QTreeWidgetItem* ancestor = parent; ancestor; ancestor = ancestor->parent())
            if (ancestor == item)
                parent = nullptr;
        if (!parent) {
            top_level.append(item);
            continue;
        }
        int row = parent->childCount();
        while (row > 0 && position_of(parent->child(row - 1)) > position)
            --row;
        parent->insertChild(row, item);
    }
    std::stable_sort(
        top_level.begin(), top_level.end(),
        [&](const QTreeWidgetItem* a, const QTreeWidgetItem* b) { return position_of(a) < position_of(b); });

    // The index in display order (pre-order).
    QList<QTreeWidgetItem*> stack;
    for (qsizetype i = top_level.size() - 1; i >= 0; --i)
        stack.append(top_level[i]);
    while (!stack.isEmpty()) {
        QTreeWidgetItem* item = stack.takeLast();
        index->add(item);
        for (int i = item->childCount() - 1; i >= 0; --i)
            stack.append(item->child(i));
    }
    m_items.clear();
    m_by_dn.clear();
    m_waiting.clear();
    return top_level;
}

// ---------------------------------------------------------------------------------------------
// TreeLoader

TreeLoader::Outcome TreeLoader::load(const std::shared_ptr<LDAPClient>& client, const QString& base_dn,
                                     const QString& filter, const QString& include_entry_dn,
                                     bool replace_when_empty) {
    Outcome outcome;
    outcome.state = Outcome::Cancelled;
    if (!client || m_busy->is_busy())
        return outcome;
    const QStringList columns = m_tree->column_attributes();
    const QStringList attributes = TreeItemAssembler::attributes_for(columns);
    auto assembler = std::make_shared<TreeItemAssembler>(columns);
    BusyWait* busy = m_busy;

    const bool finished = busy->run(
        QStringLiteral("Lade Einträge..."), [client, base_dn, filter, attributes, include_entry_dn, assembler,
                                             busy, &outcome](const BackgroundTask::Job& job) {
            bool include_seen = include_entry_dn.isEmpty();
            try {
                const LdapResult result = client->search_paged(
                    [&](LDAPClient::SearchPage&& page) {
                        if (!include_seen)
                            for (const EntryRecord& record : std::as_const(page.entries))
                                if (record.dn == include_entry_dn)
                                    include_seen = true;
                        job.post([assembler, busy, entries = std::move(page.entries)] {
                            assembler->add(entries);
                            busy->set_progress(
                                QStringLiteral("%1 Einträge geladen")
                                    .arg(QLocale(QLocale::German).toString(qlonglong(assembler->size()))));
                        });
                        return !job.stop_requested();
                    },
                    base_dn, filter, attributes, QStringLiteral("subtree"), TREE_PAGE_SIZE, job.stop_token(),
                    EntryView::Stored);
                // The entry to show and its ancestors, when the subtree search did not return it.
                QList<EntryRecord> extra;
                QString included_dn = include_seen ? include_entry_dn : QString();
                for (QString dn = include_seen ? QString() : include_entry_dn;
                     !dn.isEmpty() && !job.stop_requested();) {
                    QList<EntryRecord> found =
                        client->search(dn, QStringLiteral("(objectClass=*)"), attributes,
                                       QStringLiteral("base"), nullptr, EntryView::Stored);
                    if (found.isEmpty())
                        break;
                    if (extra.isEmpty())
                        included_dn = found.first().dn;
                    extra.append(std::move(found.first()));
                    const DnSplit split = split_dn(dn);
                    dn = split.has_parent ? split.parent_dn : QString();
                }
                job.post([assembler, busy, extra, result, included_dn, &outcome] {
                    assembler->add(extra);
                    outcome.state = Outcome::Loaded;
                    outcome.included_dn = included_dn;
                    outcome.result = result;
                    busy->finish();
                });
            } catch (const std::exception& error) {
                const auto* ldap_error = dynamic_cast<const LDAPError*>(&error);
                job.post([busy, message = QString::fromUtf8(error.what()),
                          code = ldap_error ? ldap_error->code : 0, &outcome] {
                    outcome.state = Outcome::Failed;
                    outcome.error = message;
                    outcome.error_code = code;
                    busy->finish();
                });
            }
        });

    if (!finished) {
        qCInfo(lc).noquote() << QStringLiteral("Laden des LDAP-Baums abgebrochen");
        outcome.state = Outcome::Cancelled;
        return outcome;
    }
    if (outcome.state == Outcome::Loaded) {
        outcome.entries = assembler->size();
        if (outcome.entries > 0 || replace_when_empty) {
            LdapTreeWidget::ItemIndex index;
            const QList<QTreeWidgetItem*> top_level = assembler->take_items(&index);
            m_tree->replace_items(top_level, std::move(index));
        }
    }
    return outcome;
}
