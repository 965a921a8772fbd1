#pragma once
// How the tools' JSON outputs (klvflash --json, --list --json, --info --json, the station
// log, klvpkg inspect --json) write each kind of value, so that one value reads the same
// in all of them and as the texts show it. docs/json.md is the reference for readers.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace klv::tools {

// Bytes as lower-case hex, two digits a byte: digests (as sha256sum prints them) and the
// exact bytes of a text ("...Hex" keys).
std::string LowerHex(const uint8_t* bytes, size_t length);
std::string LowerHex(std::string_view bytes);

// Identifiers as every text shows them: upper-case hex, model ids as eight digits
// ("4B4C5632"), a USB id pair as "0ABC:1234".
std::string IdHex(const uint8_t* bytes, size_t length);
std::string UsbIdText(uint16_t vendorId, uint16_t productId);

// Bytes from an instrument or a package as a JSON text: valid UTF-8 as it stands, each
// byte that is not part of valid UTF-8 as U+FFFD. The "...Hex" key beside it keeps the
// exact bytes.
std::string JsonText(std::string_view bytes);

}  // namespace klv::tools
