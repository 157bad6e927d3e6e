#pragma once

// Rules about one entry that the tree, the recent list, the favourites and the membership actions
// share: how an entry is named and shown, what kind it is, and how a user joins a group.

#include "ldap/entry_record.h"

#include <QString>
#include <QStringList>

namespace entry_rules {

// The objectClass values as the server spells them (the attribute found in any letter case).
QStringList object_classes(const AttributeMap& attributes);

// The tree's name of an entry: an icon by kind and the RDN value, the uid of a user, or
// "{value} ({description})" for an ou or dc with a description.
QString display_name(const QString& dn, const AttributeMap& attributes);

// "user", "group", "ou", "dc" or "entry"; without containers, units and domains are "entry".
QString entry_kind(const AttributeMap& attributes, bool with_containers = true);

// The name under which an entry is recorded in the recent list and the favourites: the first
// value of cn, uid, ou, dc or displayName, else the value of the first RDN.
QString entry_name(const QString& dn, const AttributeMap& attributes);

// The group attribute and value that make a user a member of a group: memberUid with the user's
// uid (from the user's entry, else the value of a uid RDN) for a posixGroup, uniqueMember for a
// groupOfUniqueNames, member otherwise.
struct MembershipChange {
    QString attribute;
    QString value;
};
MembershipChange membership_change(const AttributeMap& group_attributes, const QString& user_dn,
                                   const QString& user_uid = {});

// The naming contexts a root DSE announces (its namingContexts values, the attribute found in any
// letter case), empty ones left out, in server order.
QStringList naming_contexts(const EntryRecord& root_dse);

// The GECOS field of a POSIX account for a full name. The schema allows ASCII only (IA5): German
// umlauts and ß become ae, oe, ue, ss, other letters lose their accents, and what has no ASCII form
// is left out.
QString gecos_text(const QString& name);

} // namespace entry_rules
