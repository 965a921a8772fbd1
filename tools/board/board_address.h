#pragma once
// Where the board is served: --serve [ADDRESS:]PORT, and which Host headers a board on a
// loopback address answers (a page of another site that a browser was sent to, with a
// name that resolves to 127.0.0.1, must not read the board).

#include <optional>
#include <string>

namespace klv::tools {

struct ServeAddress {
    std::string address;  // as given, without brackets; 127.0.0.1 when none was given
    int port = 0;
};

// Parses --serve's value: "8080", "127.0.0.1:8080", "0.0.0.0:8080", "[::1]:8080",
// "localhost:8080". A refusal that says what to give instead when it is not such a value.
std::optional<std::string> ParseServeAddress(const std::string& text, ServeAddress& serve);

// 127.0.0.0/8, ::1 and localhost: only this computer reaches the board.
bool IsLoopbackAddress(const std::string& address);

// How the address is written before ":PORT" ("[::1]" for IPv6).
std::string AddressWithPort(const ServeAddress& serve);

// Whether a board on a loopback address answers a request with this Host header:
// 127.0.0.1, localhost or [::1], alone or with the board's own port.
bool HostAllowed(const std::string& host, int port);

}  // namespace klv::tools
