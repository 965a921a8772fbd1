// The file and port checks, the same on every system: what is refused, in which order, and
// what the operator is told. The system's part is behind file_checks_system.h.

#include "tools/core/file_checks.h"

#include "tools/core/exit_status.h"
#include "tools/core/file_checks_system.h"

namespace klv::tools {

namespace {

// Maps a kind to the phrase used after "is" in messages. Other and Undescribed, and any value
// outside the cases, fall through to "not a regular file".
std::string KindName(FileKind kind) {
    switch (kind) {
        case FileKind::Nothing:
            return "nothing";
        case FileKind::Regular:
            return "a regular file";
        case FileKind::Directory:
            return "a directory";
        case FileKind::CharacterDevice:
            return "a character device";
        case FileKind::BlockDevice:
            return "a block device";
        case FileKind::Fifo:
            return "a FIFO (named pipe)";
        case FileKind::Socket:
            return "a socket";
        case FileKind::Device:
            return "a device";
        case FileKind::Pipe:
            return "a pipe";
        case FileKind::Other:
        case FileKind::Undescribed:
            break;
    }
    return "not a regular file";
}

// Builds a failed FileRead whose error reads "OPTION PATH: why", for example "--package pkg.bin:
// there is no such file", with the given status.
FileRead Refuse(const std::string& option, const std::string& path, const std::string& why,
                int status) {
    FileRead read;
    read.error = option + " " + path + ": " + why;
    read.exitStatus = status;
    return read;
}

}  // namespace

// When the path could not be looked at, the system's failure text is returned in place of a kind
// name.
std::string DescribePath(const std::string& path) {
    const PathKind found = KindOfPath(path);
    return found.failure.empty() ? KindName(found.kind) : found.failure;
}

// Checks the path first, for messages that name what it is, then opens it and checks again what
// was opened. Every refusal after the empty-name one carries kExitUnreadable.
FileRead ReadRegularFile(const std::string& option, const std::string& path, uint64_t limit) {
    // An empty name is a usage mistake rather than an unreadable file, so it alone exits with
    // kExitUsage.
    if (path.empty()) {
        FileRead read;
        read.error = option + ": the file name is empty; name a package file";
        read.exitStatus = kExitUsage;
        return read;
    }
    const PathKind found = KindOfPath(path);
    if (!found.failure.empty()) {
        return Refuse(option, path, found.failure, kExitUnreadable);
    }
    if (found.kind == FileKind::Nothing) {
        return Refuse(option, path, "there is no such file", kExitUnreadable);
    }
    if (found.kind != FileKind::Regular) {
        return Refuse(option, path, "is " + KindName(found.kind) + ", not a package file",
                      kExitUnreadable);
    }
    std::string failure;
    const std::unique_ptr<SystemFile> file = SystemFile::Open(path, failure);
    if (!file) {
        return Refuse(option, path, "cannot be opened: " + failure, kExitUnreadable);
    }
    // What was opened is what is read: a path swapped for something else after the check
    // is seen here.
    const SystemFile::Facts facts = file->Look();
    // Undescribed is refused before the general case so that the message does not read "is not a
    // regular file, not a package file".
    if (facts.kind == FileKind::Undescribed) {
        return Refuse(option, path, "is not a regular file", kExitUnreadable);
    }
    if (facts.kind != FileKind::Regular) {
        return Refuse(option, path, "is " + KindName(facts.kind) + ", not a package file",
                      kExitUnreadable);
    }
    if (!facts.failure.empty()) {
        return Refuse(option, path, "read failed: " + facts.failure, kExitUnreadable);
    }
    // limit >> 20 gives whole MiB, rounded down: kPackageSizeLimit (256 << 20) prints 256.
    const std::string tooLarge = "is larger than " + std::to_string(limit >> 20) +
                                 " MiB, far more than any package; is it the right file?";
    if (facts.size > limit) {
        return Refuse(option, path, tooLarge, kExitUnreadable);
    }
    FileRead read;
    // The buffer starts at the size the opened file reported. Reads fill it, and it grows in 64
    // KiB steps only once it is full.
    read.bytes.resize(static_cast<size_t>(facts.size));
    size_t have = 0;
    // The file may grow while it is read (a writer that had it open before us): one byte
    // past the limit is enough to refuse it.
    for (;;) {
        if (have == read.bytes.size()) {
            // A full buffer is grown only while have is within limit. A file stated at exactly
            // limit bytes that grows gets up to 64 KiB more read before this check or the one
            // after the loop refuses it.
            if (have > limit) {
                return Refuse(option, path, tooLarge, kExitUnreadable);
            }
            read.bytes.resize(have + 64 * 1024);
        }
        const std::optional<size_t> got =
            file->Read(read.bytes.data() + have, read.bytes.size() - have, failure);
        if (!got) {
            return Refuse(option, path, "read failed: " + failure, kExitUnreadable);
        }
        if (*got == 0) {
            break;
        }
        have += *got;
    }
    if (have > limit) {
        return Refuse(option, path, tooLarge, kExitUnreadable);
    }
    // Trims to what was actually read, which is less than the stated size when the file shrank
    // meanwhile.
    read.bytes.resize(have);
    read.ok = true;
    return read;
}

// Only Terminal lets the path be opened as the port. CannotOpen comes back without an error, so
// that the port's own open can say why. Each other finding becomes NotTerminal with a message
// ending in the expected kind and an example name.
PortCheck CheckTerminalDevice(const std::string& option, const std::string& path) {
    const std::string example =
        std::string(kPortWords.whose) + " (for example " + kPortWords.example + ")";
    PortCheck check;
    if (path.empty()) {
        check.result = PortCheck::Result::EmptyName;
        check.error = option + ": the " + kPortWords.name + " name is empty; name " + example;
        return check;
    }
    const std::string expected = std::string(", not a ") + kPortWords.what + "; name " + example;
    const PortLook look = LookAtPort(path);
    switch (look.finding) {
        case PortLook::Finding::Terminal:
            check.result = PortCheck::Result::Terminal;
            return check;
        case PortLook::Finding::CannotOpen:
            check.result = PortCheck::Result::CannotOpen;
            return check;
        case PortLook::Finding::OtherKind:
            check.error = option + " " + path + ": is " + KindName(look.kind) + expected;
            break;
        case PortLook::Finding::NoSuchPortName:
            check.error =
                option + " " + path + ": there is no such file and it is no port name" + expected;
            break;
        case PortLook::Finding::OwnTerminal:
            check.error = option + " " + path + ": is " + kPortWords.own + expected;
            break;
        case PortLook::Finding::NoTerminal:
            check.error = option + " " + path + ": is " + KindName(look.kind) + " but no " +
                          kPortWords.terminal + expected;
            break;
    }
    // Every finding that breaks out of the switch is a refusal; only Terminal and CannotOpen
    // return earlier.
    check.result = PortCheck::Result::NotTerminal;
    return check;
}

}  // namespace klv::tools
