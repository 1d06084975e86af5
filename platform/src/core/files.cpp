/*
 * Opens, reads and writes files through descriptors that close with their owner. open_data_file
 * opens without blocking, moves the descriptor above the standard ones, checks the kind of file,
 * and only then restores blocking mode. read_whole_file builds on it and adds a size limit.
 * Failures come back as a reason in words, or as errno from the functions that work on bare
 * descriptors.
 */
#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kestrum {
namespace {

// Why a file of this kind cannot be read as data, or null when it can.
const char *unusable_kind(const struct stat &st) {
    if (S_ISREG(st.st_mode)) return nullptr;
    if (S_ISFIFO(st.st_mode))
        return "it is a FIFO, which would hold the platform up until a peer comes: name a regular file";
    if (S_ISDIR(st.st_mode)) return "it is a directory";
    if (S_ISSOCK(st.st_mode)) return "it is a socket: name a regular file";
    return "it is not a regular file";
}

}  // namespace

UniqueFd::~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
}

UniqueFd &UniqueFd::operator=(UniqueFd &&other) noexcept {
    // Without this check, a self-assignment would close the descriptor and then keep its number.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

int UniqueFd::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

int off_standard_descriptors(int fd) {
    if (fd < 0 || fd > STDERR_FILENO) return fd;
    // Takes the lowest free descriptor from 3 up: with standard input closed, a file opened as 0
    // may move to 3.
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    // close may change errno, and the caller needs the one from a failed fcntl.
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return moved;
}

UniqueFd open_data_file(int dir, const std::string &path, std::string *error) {
    // Without O_NONBLOCK, opening a FIFO waits for its other end.
    UniqueFd fd(off_standard_descriptors(::openat(dir, path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)));
    if (!fd) {
        *error = std::strerror(errno);
        return {};
    }
    struct stat st {};
    // Asks the open descriptor, not the path, so the answer holds for the file that will be read
    // even if the path is replaced meanwhile.
    if (fstat(fd.get(), &st) != 0) {
        *error = std::strerror(errno);
        return {};
    }
    if (const char *why = unusable_kind(st)) {
        *error = why;
        return {};
    }
    const int flags = fcntl(fd.get(), F_GETFL);
    if (flags < 0 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        *error = std::strerror(errno);
        return {};
    }
    return fd;
}

bool read_whole_file(const std::string &path, std::string *text, std::string *error, size_t max_size) {
    UniqueFd fd = open_data_file(AT_FDCWD, path, error);
    if (!fd) return false;
    text->clear();
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n == 0) return true;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = std::strerror(errno);
            return false;
        }
        // Checked before appending, so the text never exceeds the limit: with a limit of 100 and
        // 60 bytes held, a read of 50 is refused. The 60 bytes stay in the text on failure.
        if (text->size() + static_cast<size_t>(n) > max_size) {
            *error = "it is larger than " + std::to_string(max_size) + " bytes";
            return false;
        }
        text->append(buffer, static_cast<size_t>(n));
    }
}

bool write_all(int fd, const void *data, size_t size) {
    const auto *bytes = static_cast<const unsigned char *>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, bytes, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) {
            // A write of nothing sets no errno, and retrying it could loop forever, so it is
            // reported as an I/O error.
            errno = EIO;
            return false;
        }
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace kestrum
