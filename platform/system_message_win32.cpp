/*
 * Turns a Windows error code into FormatMessageW's text in UTF-8, trimmed of trailing whitespace
 * and full stops. When no text is left, it falls back to the caller's label and the number.
 */
#include "platform/system_message_win32.h"

#include <cwctype>

#include "platform/wide_text_win32.h"
#include "platform/win32_handle.h"

std::string SystemMessage(DWORD code, const char* unknown) {
    wchar_t* buffer = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    // Owns the LocalAlloc'd buffer so that it is freed on every return; a null buffer holds
    // nothing.
    const LocalMemory<wchar_t*> owned(buffer);
    std::wstring text = length > 0 && buffer != nullptr ? std::wstring(buffer, length) : L"";
    while (!text.empty() && (std::iswspace(text.back()) || text.back() == L'.')) {
        text.pop_back();
    }
    if (text.empty()) {
        return std::string(unknown) + " " + std::to_string(code);
    }
    return Utf8Text(text);
}
