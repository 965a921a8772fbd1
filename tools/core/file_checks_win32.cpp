// File and port checks on Windows. Paths arrive as UTF-8 and are opened wide, so that a
// folder with any name works. A COM port is recognised by opening it the way the
// transport does and reading its line settings; a file of any kind is refused as a port
// before anything is opened.

#include <windows.h>

#include <algorithm>
#include <cwctype>

#include "platform/system_message_win32.h"
#include "platform/wide_text_win32.h"
#include "platform/win32_handle.h"
#include "tools/core/file_checks.h"
#include "tools/core/file_checks_system.h"

namespace klv::tools {

const char* const kPrivateFileAccess = "readable by you only";

const PortWords kPortWords{"port", "serial port", "the instrument's COM port",
                           "COM7", "serial port", "the console this program runs in"};

namespace {

bool IsMissing(DWORD error) {
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
           error == ERROR_INVALID_NAME || error == ERROR_BAD_NETPATH;
}

std::wstring Upper(std::wstring text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](wchar_t c) { return static_cast<wchar_t>(std::towupper(c)); });
    return text;
}

// The device namespace (\\.\NAME) or a name that Windows takes for a device in any folder
// (CON, NUL, COM1 ... also with an extension): opening it would open the device.
bool NamesDevice(const std::wstring& path) {
    if (path.rfind(L"\\\\.\\", 0) == 0 || path.rfind(L"\\\\?\\GLOBALROOT", 0) == 0) {
        return true;
    }
    const size_t slash = path.find_last_of(L"\\/:");
    std::wstring name = Upper(slash == std::wstring::npos ? path : path.substr(slash + 1));
    name = name.substr(0, name.find(L'.'));
    while (!name.empty() && (name.back() == L' ')) {
        name.pop_back();
    }
    for (const wchar_t* reserved : {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$"}) {
        if (name == reserved) {
            return true;
        }
    }
    return name.size() == 4 && (name.rfind(L"COM", 0) == 0 || name.rfind(L"LPT", 0) == 0) &&
           name[3] >= L'0' && name[3] <= L'9';
}

FileKind KindOfAttributes(DWORD attributes) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
        return FileKind::Directory;
    }
    if (attributes & FILE_ATTRIBUTE_DEVICE) {
        return FileKind::Device;
    }
    return FileKind::Regular;
}

FileKind KindOfHandle(HANDLE handle) {
    switch (GetFileType(handle)) {
        case FILE_TYPE_CHAR:
            return FileKind::CharacterDevice;
        case FILE_TYPE_PIPE:
            return FileKind::Pipe;
        case FILE_TYPE_DISK: {
            BY_HANDLE_FILE_INFORMATION info{};
            if (GetFileInformationByHandle(handle, &info)) {
                return KindOfAttributes(info.dwFileAttributes);
            }
            return FileKind::Regular;
        }
        default:
            return FileKind::Other;
    }
}

class Win32File final : public SystemFile {
  public:
    explicit Win32File(Win32Handle file) : file(std::move(file)) {}

    Facts Look() override {
        const FileKind kind = KindOfHandle(file.get());
        if (kind != FileKind::Regular) {
            return {kind, 0, {}};
        }
        LARGE_INTEGER size{};
        if (!GetFileSizeEx(file.get(), &size)) {
            return {kind, 0, SystemMessage(GetLastError())};
        }
        return {kind, static_cast<uint64_t>(size.QuadPart), {}};
    }

    std::optional<size_t> Read(uint8_t* into, size_t room, std::string& failure) override {
        DWORD n = 0;
        const DWORD want = static_cast<DWORD>(std::min<size_t>(room, 1u << 20));
        if (!ReadFile(file.get(), into, want, &n, nullptr)) {
            failure = SystemMessage(GetLastError());
            return std::nullopt;
        }
        return n;
    }

  private:
    const Win32Handle file;
};

}  // namespace

PathKind KindOfPath(const std::string& path) {
    const std::wstring wide = WideText(path);
    if (NamesDevice(wide)) {
        return {FileKind::Device, {}};
    }
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        if (IsMissing(error)) {
            return {FileKind::Nothing, {}};
        }
        return {FileKind::Other, SystemMessage(error)};
    }
    return {KindOfAttributes(attributes), {}};
}

std::unique_ptr<SystemFile> SystemFile::Open(const std::string& path, std::string& failure) {
    // FILE_SHARE_READ only: no other program may open the file for writing while it is
    // read, though one that held it open before may still let it grow.
    Win32Handle file(CreateFileW(WideText(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN,
                                 nullptr));
    if (!file.valid()) {
        failure = SystemMessage(GetLastError());
        return nullptr;
    }
    return std::make_unique<Win32File>(std::move(file));
}

bool SameFile(const std::string& a, const std::string& b) {
    const auto identity = [](const std::string& path, BY_HANDLE_FILE_INFORMATION& info) {
        const std::wstring wide = WideText(path);
        if (wide.empty() || NamesDevice(wide)) {
            return false;
        }
        // No access to the contents: only the identity is read.
        const Win32Handle file(CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                                           nullptr));
        return file.valid() && GetFileInformationByHandle(file.get(), &info);
    };
    BY_HANDLE_FILE_INFORMATION first{};
    BY_HANDLE_FILE_INFORMATION second{};
    return identity(a, first) && identity(b, second) &&
           first.dwVolumeSerialNumber == second.dwVolumeSerialNumber &&
           first.nFileIndexHigh == second.nFileIndexHigh &&
           first.nFileIndexLow == second.nFileIndexLow;
}

PortLook LookAtPort(const std::string& path) {
    std::wstring wide = WideText(path);
    const bool deviceSpace = wide.rfind(L"\\\\.\\", 0) == 0;
    if (!NamesDevice(wide)) {
        // A file or a folder: never opened as a port.
        const DWORD attributes = GetFileAttributesW(wide.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES) {
            return {PortLook::Finding::OtherKind, KindOfAttributes(attributes)};
        }
    }
    if (!deviceSpace && (wide.find_first_of(L"\\/:") != std::wstring::npos)) {
        return {PortLook::Finding::NoSuchPortName};
    }
    if (!deviceSpace) {
        wide = L"\\\\.\\" + wide;
    }
    // Opened as the transport opens it; a COM port answers GetCommState, any other device
    // does not. Nothing is written.
    const Win32Handle device(CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!device.valid()) {
        return {PortLook::Finding::CannotOpen};
    }
    DCB settings{};
    settings.DCBlength = sizeof settings;
    if (GetFileType(device.get()) != FILE_TYPE_CHAR || !GetCommState(device.get(), &settings)) {
        return {PortLook::Finding::NoTerminal, FileKind::Device};
    }
    return {PortLook::Finding::Terminal};
}

namespace {

// A COM port open elsewhere cannot be opened a second time; the port's name in the
// device namespace goes away when the device does.
class Win32PortWatch final : public PortWatch {
  public:
    explicit Win32PortWatch(std::wstring name) : name(std::move(name)) {}
    bool Lost() override {
        wchar_t target[1024];
        return QueryDosDeviceW(name.c_str(), target, 1024) == 0 &&
               GetLastError() == ERROR_FILE_NOT_FOUND;
    }

  private:
    const std::wstring name;
};

}  // namespace

std::unique_ptr<PortWatch> PortWatch::Open(const std::string& path) {
    std::wstring name = WideText(path);
    if (name.rfind(L"\\\\.\\", 0) == 0) {
        name.erase(0, 4);
    }
    wchar_t target[1024];
    if (name.empty() || QueryDosDeviceW(name.c_str(), target, 1024) == 0) {
        return nullptr;
    }
    return std::make_unique<Win32PortWatch>(name);
}

}  // namespace klv::tools
