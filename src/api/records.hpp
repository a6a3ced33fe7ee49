// JSON shapes of records that more than one router answers with, so that the
// front end's routes and the external API describe a draft or a contact the
// same way.
#pragma once
#include "compose/drafts.hpp"
#include "contacts/contacts.hpp"
#include "util/json.hpp"

namespace velmo::api {

Json draft_json(const compose::Draft& d);
Json contact_json(const contacts::Contact& c);
// The contact list answer: `contacts` and the view `counts`.
Json contact_list_json(const contacts::ContactListQuery& query);

}  // namespace velmo::api
