// File and port checks on Linux and other POSIX systems: stat, open, read and tcgetattr.

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tools/core/file_checks.h"
#include "tools/core/file_checks_system.h"

namespace klv::tools {

const char* const kPrivateFileAccess = "mode 0600";

const PortWords kPortWords{"device",       "serial device", "the instrument's serial device",
                           "/dev/ttyACM0", "terminal",      "the terminal this program runs in"};

namespace {

FileKind KindOf(const struct stat& info) {
    switch (info.st_mode & S_IFMT) {
        case S_IFREG:
            return FileKind::Regular;
        case S_IFDIR:
            return FileKind::Directory;
        case S_IFCHR:
            return FileKind::CharacterDevice;
        case S_IFBLK:
            return FileKind::BlockDevice;
        case S_IFIFO:
            return FileKind::Fifo;
        case S_IFSOCK:
            return FileKind::Socket;
        default:
            return FileKind::Other;
    }
}

// Closes a descriptor when it goes out of scope.
class Fd {
  public:
    explicit Fd(int fd) : fd(fd) {}
    ~Fd() {
        if (fd >= 0) {
            close(fd);
        }
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd; }
    int release() {
        const int held = fd;
        fd = -1;
        return held;
    }

  private:
    int fd;
};

class PosixFile final : public SystemFile {
  public:
    explicit PosixFile(int fd) : fd(fd) {}

    Facts Look() override {
        // Only told apart as a regular file or not.
        struct stat info {};
        if (fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
            return {};
        }
        return {FileKind::Regular, static_cast<uint64_t>(info.st_size), {}};
    }

    std::optional<size_t> Read(uint8_t* into, size_t room, std::string& failure) override {
        for (;;) {
            const ssize_t n = ::read(fd.get(), into, room);
            if (n >= 0) {
                return static_cast<size_t>(n);
            }
            if (errno != EINTR) {
                failure = std::strerror(errno);
                return std::nullopt;
            }
        }
    }

  private:
    const Fd fd;
};

}  // namespace

PathKind KindOfPath(const std::string& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR) {
            return {FileKind::Nothing, {}};
        }
        return {FileKind::Other, std::strerror(error)};
    }
    return {KindOf(info), {}};
}

std::unique_ptr<SystemFile> SystemFile::Open(const std::string& path, std::string& failure) {
    // O_NONBLOCK: should the path be swapped for a FIFO after the check, the open does
    // not wait for a writer; Look refuses it.
    const int fd = open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        failure = std::strerror(errno);
        return nullptr;
    }
    return std::make_unique<PosixFile>(fd);
}

bool SameFile(const std::string& a, const std::string& b) {
    struct stat first {};
    struct stat second {};
    return stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 &&
           first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

namespace {

// Whether device is the terminal the operator works in: /dev/tty (whatever it stands
// for), /dev/console, the foreground virtual console, or the terminal one of the
// standard streams is on. Taking it as the port would make the operator's own screen
// raw and send packets to it.
bool IsOperatorsTerminal(dev_t device) {
    for (const char* name : {"/dev/tty", "/dev/console", "/dev/tty0"}) {
        struct stat info {};
        if (stat(name, &info) == 0 && S_ISCHR(info.st_mode) && info.st_rdev == device) {
            return true;
        }
    }
    for (const int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        struct stat info {};
        if (fstat(stream, &info) == 0 && S_ISCHR(info.st_mode) && info.st_rdev == device &&
            isatty(stream)) {
            return true;
        }
    }
    return false;
}

}  // namespace

PortLook LookAtPort(const std::string& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        return {PortLook::Finding::CannotOpen};
    }
    if (!S_ISCHR(info.st_mode)) {
        return {PortLook::Finding::OtherKind, KindOf(info)};
    }
    if (IsOperatorsTerminal(info.st_rdev)) {
        return {PortLook::Finding::OwnTerminal};
    }
    // O_NOCTTY: the device never becomes this process's controlling terminal;
    // O_NONBLOCK: a modem line without carrier does not hold the open up.
    const Fd fd(open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        return {PortLook::Finding::CannotOpen};
    }
    termios settings{};
    if (fstat(fd.get(), &info) != 0 || !S_ISCHR(info.st_mode) ||
        tcgetattr(fd.get(), &settings) != 0) {
        return {PortLook::Finding::NoTerminal, FileKind::CharacterDevice};
    }
    // The controlling terminal under another name (a pts path, a link to it): the
    // terminal's session is this program's own.
    const pid_t session = tcgetsid(fd.get());
    if (session >= 0 && session == getsid(0)) {
        return {PortLook::Finding::OwnTerminal};
    }
    return {PortLook::Finding::Terminal};
}

namespace {

class PosixPortWatch final : public PortWatch {
  public:
    PosixPortWatch(std::string path, int fd, dev_t device)
        : path(std::move(path)), fd(fd), device(device) {}

    bool Lost() override {
        // Events 0: poll reports only a hang-up or an error, never data, so the watch
        // takes nothing from the line.
        if (fd.get() >= 0) {
            pollfd watched{fd.get(), 0, 0};
            if (poll(&watched, 1, 0) > 0 && (watched.revents & (POLLHUP | POLLERR | POLLNVAL))) {
                return true;
            }
        }
        struct stat info {};
        return stat(path.c_str(), &info) != 0 || !S_ISCHR(info.st_mode) || info.st_rdev != device;
    }

  private:
    const std::string path;
    const Fd fd;
    const dev_t device;
};

}  // namespace

std::unique_ptr<PortWatch> PortWatch::Open(const std::string& path) {
    Fd fd(open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    termios settings{};
    if (fd.get() >= 0 && fstat(fd.get(), &info) == 0 && S_ISCHR(info.st_mode) &&
        tcgetattr(fd.get(), &settings) == 0) {
        return std::make_unique<PosixPortWatch>(path, fd.release(), info.st_rdev);
    }
    // A port opened already keeps other openers out (TIOCEXCL) unless they are
    // privileged: then only the node is watched, which is what an unplugged USB
    // device takes away.
    if (stat(path.c_str(), &info) == 0 && S_ISCHR(info.st_mode)) {
        return std::make_unique<PosixPortWatch>(path, -1, info.st_rdev);
    }
    return nullptr;
}

}  // namespace klv::tools
