/*
 * Parses the --serve value into an address and a port, checks whether an address is loopback,
 * writes an address back before its port, and decides which Host headers a loopback board answers.
 * ParseServeAddress fills serve only after every check passes; otherwise it returns a refusal that
 * ends with the accepted forms.
 */
#include "tools/board/board_address.h"

#include <algorithm>
#include <cctype>

namespace klv::tools {

namespace {

constexpr const char* kServeForm =
    "; give --serve PORT (this computer only) or --serve ADDRESS:PORT, e.g. --serve 8080 or "
    "--serve 0.0.0.0:8080";

bool AllDigits(const std::string& text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

}  // namespace

std::optional<std::string> ParseServeAddress(const std::string& text, ServeAddress& serve) {
    if (text.empty()) {
        return std::string("--serve: the value is empty") + kServeForm;
    }
    std::string address = "127.0.0.1";
    std::string port = text;
    // A leading bracket marks IPv6: "[::1]:8080" gives address "::1" and port "8080", and the
    // bracket must be followed directly by a colon.
    if (text.front() == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            return "--serve " + text + ": an IPv6 address is written [ADDRESS]:PORT" + kServeForm;
        }
        address = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else if (const size_t colon = text.rfind(':'); colon != std::string::npos) {
        // Two or more colons without brackets are refused rather than split at one of them.
        if (text.find(':') != colon) {
            return "--serve " + text + ": an IPv6 address is written [ADDRESS]:PORT" + kServeForm;
        }
        address = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    if (address.empty()) {
        return "--serve " + text + ": the address before the colon is empty" + kServeForm;
    }
    // The five-digit limit runs before stoi, so stoi never sees a number too large for int; "0"
    // and "70000" fail the range.
    if (!AllDigits(port) || port.size() > 5 || std::stoi(port) < 1 || std::stoi(port) > 65535) {
        return "--serve " + text + ": the port must be a number from 1 to 65535" + kServeForm;
    }
    serve.address = address;
    serve.port = std::stoi(port);
    return std::nullopt;
}

bool IsLoopbackAddress(const std::string& address) {
    const std::string a = Lower(address);
    return a == "localhost" || a == "::1" || a.rfind("127.", 0) == 0;
}

std::string AddressWithPort(const ServeAddress& serve) {
    const bool v6 = serve.address.find(':') != std::string::npos;
    return (v6 ? "[" + serve.address + "]" : serve.address) + ":" + std::to_string(serve.port);
}

bool HostAllowed(const std::string& host, int port) {
    const std::string h = Lower(host);
    const size_t colon = h.rfind(':');
    // The port is only what follows a colon with no ']' after it: "[::1]" has no port, while
    // "[::1]:8080" and "localhost:8080" have one.
    const bool hasPort = colon != std::string::npos && h.find(']', colon) == std::string::npos;
    const std::string name = hasPort ? h.substr(0, colon) : h;
    // A header without a port is judged by its name alone.
    if (hasPort && h.substr(colon + 1) != std::to_string(port)) {
        return false;
    }
    return name == "127.0.0.1" || name == "localhost" || name == "[::1]";
}

}  // namespace klv::tools
