// The line database's address: the URL the operator gives, the URL shown in messages and
// the ODBC connection string made from it.
#include <cctype>
#include <string>
#include <string_view>

#include "platform/hex_text.h"
#include "tools/records/line_database.h"
#include "tools/records/line_database_odbc.h"

namespace klv::tools {

namespace {

constexpr const char* kUrlForm = "postgresql://user[:password]@host[:port]/database";

bool Decode(std::string_view text, std::string& out) {
    out.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        if (i + 2 >= text.size()) {
            return false;
        }
        const int high = HexDigitValue(text[i + 1]);
        const int low = HexDigitValue(text[i + 2]);
        if (high < 0 || low < 0) {
            return false;
        }
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    return true;
}

// Escapes all but the characters a URL part may hold as they are.
std::string Encode(std::string_view text) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(digits[byte >> 4]);
            out.push_back(digits[byte & 0x0F]);
        }
    }
    return out;
}

bool Fail(std::string& errorText, const std::string& why) {
    errorText = why + "; a database URL looks like " + kUrlForm;
    return false;
}

// One value of a connection string: as it is when plain, else in braces (a closing brace
// inside doubled, as ODBC reads it).
std::string ConnectionValue(const std::string& value) {
    const bool plain = value.find_first_of(";{}=") == std::string::npos &&
                       (value.empty() || (value.front() != ' ' && value.back() != ' '));
    if (plain) {
        return value;
    }
    std::string out = "{";
    for (const char c : value) {
        out.push_back(c);
        if (c == '}') {
            out.push_back('}');
        }
    }
    return out + "}";
}

}  // namespace

bool ParseDatabaseUrl(const std::string& url, DatabaseAddress& address, std::string& errorText) {
    std::string_view rest(url);
    bool schemeFound = false;
    for (const std::string_view scheme : {"postgresql://", "postgres://"}) {
        if (rest.size() >= scheme.size()) {
            std::string lowered(rest.substr(0, scheme.size()));
            for (char& c : lowered) {
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
            if (lowered == scheme) {
                rest.remove_prefix(scheme.size());
                schemeFound = true;
                break;
            }
        }
    }
    if (!schemeFound) {
        return Fail(errorText, "\"" + url + "\" is not a postgresql:// URL");
    }
    if (rest.find_first_of("?#") != std::string_view::npos) {
        return Fail(errorText, "options after ? or # are not taken");
    }
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos) {
        return Fail(errorText, "the URL names no database");
    }
    const std::string_view authority = rest.substr(0, slash);
    const std::string_view path = rest.substr(slash + 1);
    DatabaseAddress parsed;
    if (path.empty() || path.find('/') != std::string_view::npos) {
        return Fail(errorText, "the URL names no database, or more than one");
    }
    if (!Decode(path, parsed.database) || parsed.database.empty()) {
        return Fail(errorText, "the database name has a broken %-escape");
    }
    // The user part ends at the last @: a password may hold an @ of its own.
    const size_t at = authority.rfind('@');
    if (at == std::string_view::npos) {
        return Fail(errorText, "the URL names no user");
    }
    const std::string_view userInfo = authority.substr(0, at);
    std::string_view hostPort = authority.substr(at + 1);
    const size_t colon = userInfo.find(':');
    if (!Decode(userInfo.substr(0, colon), parsed.user) ||
        (colon != std::string_view::npos && !Decode(userInfo.substr(colon + 1), parsed.password))) {
        return Fail(errorText, "the user or the password has a broken %-escape");
    }
    if (parsed.user.empty()) {
        return Fail(errorText, "the URL names no user");
    }
    std::string_view host;
    std::string_view port;
    if (!hostPort.empty() && hostPort.front() == '[') {  // [IPv6 address]
        const size_t close = hostPort.find(']');
        if (close == std::string_view::npos) {
            return Fail(errorText, "the host's [ has no ]");
        }
        host = hostPort.substr(1, close - 1);
        hostPort.remove_prefix(close + 1);
        if (!hostPort.empty() && hostPort.front() != ':') {
            return Fail(errorText, "the host is followed by something other than a port");
        }
        port = hostPort.empty() ? std::string_view() : hostPort.substr(1);
        if (!hostPort.empty() && port.empty()) {
            return Fail(errorText, "the port is empty");
        }
    } else {
        const size_t portColon = hostPort.find(':');
        host = hostPort.substr(0, portColon);
        if (portColon != std::string_view::npos) {
            port = hostPort.substr(portColon + 1);
            if (port.empty()) {
                return Fail(errorText, "the port is empty");
            }
        }
    }
    if (!Decode(host, parsed.host) || parsed.host.empty()) {
        return Fail(errorText, "the URL names no host");
    }
    if (!port.empty()) {
        int value = 0;
        for (const char c : port) {
            if (std::isdigit(static_cast<unsigned char>(c)) == 0 || value > 65535) {
                return Fail(errorText, "the port \"" + std::string(port) + "\" is not a number");
            }
            value = value * 10 + (c - '0');
        }
        if (value < 1 || value > 65535) {
            return Fail(errorText, "the port " + std::string(port) + " is not between 1 and 65535");
        }
        parsed.port = value;
    }
    address = std::move(parsed);
    return true;
}

std::string ShownDatabaseUrl(const DatabaseAddress& address) {
    const std::string host = address.host.find(':') != std::string::npos ? "[" + address.host + "]"
                                                                         : Encode(address.host);
    return "postgresql://" + Encode(address.user) + "@" + host + ":" +
           std::to_string(address.port) + "/" + Encode(address.database);
}

bool OdbcConnectionString(const DatabaseAddress& address, std::string& connectionString,
                          std::string& errorText) {
    for (const std::string* value :
         {&address.user, &address.password, &address.host, &address.database}) {
        if (value->find('\0') != std::string::npos) {
            errorText = "a NUL byte cannot be part of the database URL";
            return false;
        }
    }
    // CommLog and Debug off: the driver's setup may switch its log files on for every
    // connection, which would fill the disk of a station that sends all day.
    std::string text = std::string("Driver={") + kPostgresOdbcDriver +
                       "};Server=" + ConnectionValue(address.host) +
                       ";Port=" + std::to_string(address.port) +
                       ";Database=" + ConnectionValue(address.database) +
                       ";Uid=" + ConnectionValue(address.user) + ";";
    if (!address.password.empty()) {
        text += "Pwd=" + ConnectionValue(address.password) + ";";
    }
    text += "CommLog=0;Debug=0;";
    connectionString = std::move(text);
    return true;
}

std::string OneLineMessage(const std::string& text) {
    std::string line;
    bool space = false;
    for (const char c : text) {
        if (c == '\n' || c == '\r' || c == '\t' || c == ' ') {
            space = !line.empty();
            continue;
        }
        if (space) {
            line += ' ';
            space = false;
        }
        line += c;
    }
    return line;
}

}  // namespace klv::tools
