/*
 * Escapes bytes one at a time through Escape: a backslash (and, for Quoted, a double quote) gets a
 * backslash before it, printable ASCII is copied, and every other byte becomes \x and two hex
 * digits from HexByte.
 */
#include "tools/core/printable_text.h"

#include "platform/hex_text.h"

namespace klv::tools {

namespace {

std::string Escape(std::string_view bytes, bool quoteQuotes) {
    std::string text;
    // Reserves for the case where every byte is printable; escapes only make the string longer,
    // e.g. an ESC byte becomes four characters.
    text.reserve(bytes.size());
    for (const char raw : bytes) {
        const auto c = static_cast<unsigned char>(raw);
        if (c == '\\' || (quoteQuotes && c == '"')) {
            text += '\\';
            text += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7F) {
            text += static_cast<char>(c);
        } else {
            text += "\\x" + HexByte(c);
        }
    }
    return text;
}

}  // namespace

std::string Printable(std::string_view bytes) {
    return Escape(bytes, false);
}

std::string Printable(const uint8_t* bytes, size_t length) {
    return Escape(std::string_view(reinterpret_cast<const char*>(bytes), length), false);
}

std::string Quoted(std::string_view bytes) {
    std::string text = "\"";
    text += Escape(bytes, true);
    text += '"';
    return text;
}

}  // namespace klv::tools
