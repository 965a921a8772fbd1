#pragma once
// What the station's board and the line's board answer alike: their page, plain texts,
// JSON, and the parameters of /api/history.

#include <optional>
#include <string>

#include "tools/board/web_server.h"
#include "tools/records/history.h"

namespace klv::tools {

WebAnswer PlainAnswer(int status, const std::string& text);
WebAnswer JsonAnswer(int status, std::string body);
// A board's page, with a policy that lets it talk to its own server only.
WebAnswer PageAnswer(const char* page);

// Reads serial, since and limit of /api/history into filter (20 records when no limit is
// given, at most 200); a 400 answer that says what is wrong when one of them is not right.
std::optional<WebAnswer> ReadHistoryFilter(const WebRequest& request, HistoryFilter& filter);

}  // namespace klv::tools
