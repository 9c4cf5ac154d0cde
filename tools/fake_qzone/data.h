// The fake service's data endpoints: the mood list, the mobile feed and the history feed, each
// checking the login like the real service, paging its generated or given content, and answering
// the scenario's faults (refusals, statuses, login pages, malformed or misshapen pages, delays).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/json.h"
#include "tools/fake_qzone/answer.h"
#include "tools/fake_qzone/items.h"
#include "tools/fake_qzone/logged_request.h"
#include "tools/fake_qzone/media_hosts.h"
#include "tools/fake_qzone/scenario.h"

namespace velmora::fake_qzone {

// Checks the members of "moods", "mobile" and "history" that only the endpoints read (faults,
// overrides) and "unauthenticated"; core::ValueError naming the member.
void check_data(const core::Json& scenario);

// Keeps the last normal page under `key` and gives the one kept before it (absent at first).
using PageMemory =
    std::function<std::optional<core::Json>(const std::string& key, const core::Json& page)>;

// The reply to `req` when it is a request to one of the data endpoints, nullopt otherwise.
std::optional<Reply> data_answer(const LoggedRequest& req, const core::Json& scenario,
                                 const Account& account, const Content& content,
                                 const Counter& count, const PageMemory& memory = {});

// `value` as JSON5 the way the history feed writes it: unquoted member names, single-quoted
// strings with "<" and the double quote escaped as \x3C and \x22. The text "\x01undefined" is
// written as the bare word undefined.
std::string json5_text(const core::Json& value);

}  // namespace velmora::fake_qzone
