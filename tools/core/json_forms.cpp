/*
 * Turns bytes into the text forms the JSON outputs share: hex through HexBytes in lower or upper
 * case, and JSON text that copies each valid UTF-8 sequence and replaces each other byte with
 * U+FFFD.
 */
#include "tools/core/json_forms.h"

#include "platform/hex_text.h"

namespace klv::tools {

namespace {

// The length of the valid UTF-8 sequence at the start of bytes, or 0.
size_t ValidSequence(std::string_view bytes) {
    // Called only with non-empty bytes: at(0) reads the first byte without a check.
    const auto at = [&](size_t i) { return static_cast<uint8_t>(bytes[i]); };
    const uint8_t lead = at(0);
    if (lead < 0x80) {
        return 1;
    }
    size_t length = 0;
    uint8_t low = 0x80;
    uint8_t high = 0xBF;
    // Leads C0 and C1 could only start overlong forms, F5 to FF lie past U+10FFFF, and 80 to BF
    // are continuation bytes, so all of these fall to the last branch and give 0.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;   // no overlong forms
        high = lead == 0xED ? 0x9F : 0xBF;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;  // nothing past U+10FFFF
    } else {
        return 0;
    }
    // The size check comes before byte 1 is read. E.g. E0 9F 80 fails here, since 9F is below A0.
    if (bytes.size() < length || at(1) < low || at(1) > high) {
        return 0;
    }
    for (size_t i = 2; i < length; ++i) {
        if (at(i) < 0x80 || at(i) > 0xBF) {
            return 0;
        }
    }
    return length;
}

}  // namespace

std::string LowerHex(const uint8_t* bytes, size_t length) {
    return HexBytes(bytes, length);
}

std::string LowerHex(std::string_view bytes) {
    return LowerHex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

std::string IdHex(const uint8_t* bytes, size_t length) {
    return HexBytes(bytes, length, HexCase::Upper);
}

std::string UsbIdText(uint16_t vendorId, uint16_t productId) {
    // Each id is split high byte first, so vendor 0x0ABC gives bytes 0A BC and the text starts
    // "0ABC:".
    const uint8_t bytes[4] = {static_cast<uint8_t>(vendorId >> 8), static_cast<uint8_t>(vendorId),
                              static_cast<uint8_t>(productId >> 8),
                              static_cast<uint8_t>(productId)};
    return IdHex(bytes, 2) + ":" + IdHex(bytes + 2, 2);
}

std::string JsonText(std::string_view bytes) {
    std::string text;
    while (!bytes.empty()) {
        const size_t valid = ValidSequence(bytes);
        if (valid == 0) {
            // The UTF-8 bytes of U+FFFD. Only the one bad byte is dropped, so the next byte is
            // tried as a lead: C3 28 gives the replacement then "(".
            text += "\xEF\xBF\xBD";
            bytes.remove_prefix(1);
            continue;
        }
        text.append(bytes.substr(0, valid));
        bytes.remove_prefix(valid);
    }
    return text;
}

}  // namespace klv::tools
