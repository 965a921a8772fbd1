/*
 * Builds the answers both boards share, as plain text, JSON or the page, each with its content
 * type. It also reads /api/history's parameters into a HistoryFilter, or returns a 400 answer that
 * names the parameter that is wrong.
 */
#include "tools/board/board_answers.h"

#include <algorithm>

namespace klv::tools {

namespace {

constexpr int kDefaultHistoryLimit = 20;
constexpr int kMaxHistoryLimit = 200;
constexpr size_t kMaxSerialLength = 128;
constexpr size_t kMaxSinceLength = 32;

// Only digits and the separators of an ISO 8601 UTC time pass, up to 32 characters; an empty since
// passes too.
bool SinceLooksRight(const std::string& since) {
    if (since.size() > kMaxSinceLength) {
        return false;
    }
    for (const char c : since) {
        if (!((c >= '0' && c <= '9') || c == '-' || c == ':' || c == 'T' || c == '.' || c == 'Z')) {
            return false;
        }
    }
    return true;
}

}  // namespace

WebAnswer PlainAnswer(int status, const std::string& text) {
    WebAnswer answer;
    answer.status = status;
    answer.contentType = "text/plain; charset=utf-8";
    // Each plain text ends with a newline.
    answer.body = text + "\n";
    return answer;
}

WebAnswer JsonAnswer(int status, std::string body) {
    WebAnswer answer;
    answer.status = status;
    answer.contentType = "application/json; charset=utf-8";
    answer.body = std::move(body);
    return answer;
}

WebAnswer PageAnswer(const char* page) {
    WebAnswer answer;
    answer.contentType = "text/html; charset=utf-8";
    answer.body = page;
    // The policy lets the page run only its inline script and style, connect only to the server it
    // came from, and not be framed.
    answer.headers.emplace_back(
        "Content-Security-Policy",
        "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
        "connect-src 'self'; img-src data:; base-uri 'none'; form-action 'none'; "
        "frame-ancestors 'none'");
    return answer;
}

std::optional<WebAnswer> ReadHistoryFilter(const WebRequest& request, HistoryFilter& filter) {
    filter.serial = request.Param("serial");
    filter.since = request.Param("since");
    filter.limit = kDefaultHistoryLimit;
    if (filter.serial.size() > kMaxSerialLength) {
        return PlainAnswer(400, "serial: at most 128 characters");
    }
    if (!SinceLooksRight(filter.since)) {
        return PlainAnswer(400, "since: a UTC time such as 2026-12-13T08:00:00Z, or its start");
    }
    if (request.Has("limit")) {
        const std::string limit = request.Param("limit");
        // The six-digit limit keeps stoi within int, and "0" is refused. Values above 200 are
        // lowered to 200 rather than refused, so 500 gives 200.
        if (limit.empty() || limit.size() > 6 ||
            limit.find_first_not_of("0123456789") != std::string::npos || std::stoi(limit) < 1) {
            return PlainAnswer(400, "limit: a number from 1 to 200");
        }
        filter.limit = std::min(std::stoi(limit), kMaxHistoryLimit);
    }
    return std::nullopt;
}

}  // namespace klv::tools
