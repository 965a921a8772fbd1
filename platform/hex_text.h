#pragma once
// Bytes as hexadecimal text, and hexadecimal digits read back: the one formatter every
// part of the product and the tools uses, so that a digest, a model id or a byte in an
// escape reads the same everywhere.

#include <cstddef>
#include <cstdint>
#include <string>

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
