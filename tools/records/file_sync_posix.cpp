#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "tools/records/log_file.h"

namespace klv::tools {

namespace {

// Holds the file's lock against other processes appending to it (two stations on one PC
// may share a log) while a line is written and, when the write fails part way, cut off.
class FileLock {
  public:
    explicit FileLock(int fd) : fd(fd) {
        while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~FileLock() { flock(fd, LOCK_UN); }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

  private:
    const int fd;
};

}  // namespace

intptr_t OpenLogFile(const std::string& path, std::string& errorText) {
    // Beyond the file size limit a write then fails (and is reported) instead of the
    // signal ending the station with its updates in flight.
    std::signal(SIGXFSZ, SIG_IGN);
    int fd = -1;
    do {
        fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        errorText = std::strerror(errno);
        return kNoLogFile;
    }
    return fd;
}

bool AppendWholeToLogFile(intptr_t file, const std::string& bytes, std::string& errorText) {
    const int fd = static_cast<int>(file);
    const FileLock hold(fd);
    struct stat before {};
    if (fstat(fd, &before) != 0) {
        errorText = std::strerror(errno);
        return false;
    }
    // Under the lock the pieces of a line interrupted by a signal stay together; a write that
    // stops short is continued until it fails, which tells why it stopped.
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t written = write(fd, bytes.data() + done, bytes.size() - done);
        if (written > 0) {
            done += static_cast<size_t>(written);
        } else if (written < 0 && errno == EINTR) {
            continue;
        } else {
            errorText = std::strerror(written < 0 ? errno : EIO);
            break;
        }
    }
    if (done == bytes.size()) {
        if (fsync(fd) != 0) {
            errorText = std::strerror(errno);
            return false;
        }
        return true;
    }
    if (done > 0 && ftruncate(fd, before.st_size) != 0) {
        errorText +=
            std::string("; a part of the line stays in the log (") + std::strerror(errno) + ")";
    }
    return false;
}

void CloseLogFile(intptr_t file) {
    close(static_cast<int>(file));
}

namespace {

std::string IdentityOf(const struct stat& info) {
    if (info.st_nlink == 0) {
        return {};  // removed while open
    }
    return std::to_string(static_cast<unsigned long long>(info.st_dev)) + ":" +
           std::to_string(static_cast<unsigned long long>(info.st_ino));
}

}  // namespace

std::string FileIdentityOfPath(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? IdentityOf(info) : std::string();
}

std::string FileIdentityOfLogFile(intptr_t file) {
    struct stat info {};
    return fstat(static_cast<int>(file), &info) == 0 ? IdentityOf(info) : std::string();
}

}  // namespace klv::tools
