#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "transport/open_failure.h"

OpenFailure DiagnoseOpenFailure(const std::string& path) {
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        switch (errno) {
            case ENOENT:
            case ENODEV:
            case ENXIO:
                return OpenFailure::Missing;
            case EACCES:
            case EPERM:
                return OpenFailure::NoPermission;
            case EBUSY:
                return OpenFailure::Busy;
            default:
                return OpenFailure::Other;
        }
    }
    // The transport takes the port with an exclusive lock: a lock held elsewhere means
    // another program has it open.
    const bool locked = flock(fd, LOCK_EX | LOCK_NB) == 0;
    const int lockError = errno;
    close(fd);
    if (!locked && lockError == EWOULDBLOCK) {
        return OpenFailure::Busy;
    }
    return OpenFailure::Other;
}
