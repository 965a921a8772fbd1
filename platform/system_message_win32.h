#pragma once
// Windows only: the system's own words for an error code.

#include <windows.h>

#include <string>

// FormatMessageW's text for code in UTF-8, without the line break and the full stop it ends
// with; `unknown` and the number ("system error 1234") when the system has no text for it.
std::string SystemMessage(DWORD code, const char* unknown = "system error");
