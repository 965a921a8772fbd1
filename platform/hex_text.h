#pragma once
// Bytes as hexadecimal text, and hexadecimal digits read back: the one formatter every
// part of the product and the tools uses, so that a digest, a model id or a byte in an
// escape reads the same everywhere.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

enum class HexCase { Lower, Upper };

// Two digits per byte, nothing between them.
inline std::string HexBytes(const uint8_t* bytes, size_t count, HexCase letters = HexCase::Lower) {
    const char* const digits = letters == HexCase::Lower ? "0123456789abcdef" : "0123456789ABCDEF";
    std::string text;
    text.reserve(count * 2);
    for (size_t i = 0; i < count; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0F];
    }
    return text;
}

// One byte's two digits.
inline std::string HexByte(uint8_t value, HexCase letters = HexCase::Lower) {
    return HexBytes(&value, 1, letters);
}

// The value of one hexadecimal digit (either case); -1 for any other character.
inline int HexDigitValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// The bytes that pairs of digits spell (HexBytes read back); false, with out unchanged, when
// digits is not an even number of hexadecimal digits.
inline bool BytesFromHex(std::string_view digits, std::string& out) {
    if (digits.size() % 2 != 0) {
        return false;
    }
    std::string bytes;
    bytes.reserve(digits.size() / 2);
    for (size_t i = 0; i < digits.size(); i += 2) {
        const int high = HexDigitValue(digits[i]);
        const int low = HexDigitValue(digits[i + 1]);
        if (high < 0 || low < 0) {
            return false;
        }
        bytes.push_back(static_cast<char>(high * 16 + low));
    }
    out = std::move(bytes);
    return true;
}
