#pragma once
// What the file and port checks ask of the system: one file per OS
// (file_checks_posix.cpp, file_checks_win32.cpp) with nothing but the system's calls. The
// order of the checks and every message they give are file_checks.cpp's.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace klv::tools {

enum class FileKind {
    Nothing,  // the path names nothing
    Regular,
    Directory,
    CharacterDevice,
    BlockDevice,
    Fifo,
    Socket,
    Device,       // a device that Windows names, of any sort
    Pipe,         // an opened pipe (Windows)
    Other,        // something the system names no further
    Undescribed,  // an opened file that the system tells only to be no regular file
};

struct PathKind {
    FileKind kind = FileKind::Nothing;
    std::string failure;  // the system's words when the path could not be looked at
};

// What path names, found without opening it.
PathKind KindOfPath(const std::string& path);

// A file opened for reading only, closed when it goes.
class SystemFile {
  public:
    // Opened so that nothing waits: not for a FIFO's writer, nor for a modem's carrier.
    // Nothing, with the system's words in failure, when it cannot be opened.
    static std::unique_ptr<SystemFile> Open(const std::string& path, std::string& failure);
    virtual ~SystemFile() = default;

    struct Facts {
        FileKind kind = FileKind::Undescribed;  // what is open, whatever the path names now
        uint64_t size = 0;                      // for a regular file
        std::string failure;                    // the size could not be read
    };
    virtual Facts Look() = 0;

    // Reads up to room bytes: how many came (0 at the end), or nothing with the system's
    // words in failure.
    virtual std::optional<size_t> Read(uint8_t* into, size_t room, std::string& failure) = 0;
};

// What a port name turned out to be, found without writing a byte to it.
struct PortLook {
    enum class Finding {
        Terminal,
        CannotOpen,      // missing, no permission, busy: the port's own open says why
        OtherKind,       // names a file, a folder, a FIFO...: kind says which
        NoSuchPortName,  // a path to nothing, which no port is ever named like
        NoTerminal,      // a device of that kind, but no terminal
        OwnTerminal,     // the terminal this program was started from: its controlling
                         // terminal, or the one its standard streams are on
    };
    Finding finding = Finding::CannotOpen;
    FileKind kind = FileKind::Other;
};
PortLook LookAtPort(const std::string& path);

// How the operator names a port on this system.
struct PortWords {
    const char* name;      // "device", as in "the device name is empty"
    const char* what;      // "serial device", as in "not a serial device"
    const char* whose;     // "the instrument's serial device"
    const char* example;   // "/dev/ttyACM0"
    const char* terminal;  // "terminal", as in "a character device but no terminal"
    const char* own;       // "this program's own terminal", for a port that is the operator's
};
extern const PortWords kPortWords;

}  // namespace klv::tools
