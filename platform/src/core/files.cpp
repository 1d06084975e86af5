#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kestrum {
namespace {

int open_flags(OpenFor how) {
    switch (how) {
        case OpenFor::Reading:
            return O_RDONLY;
        case OpenFor::Writing:
            return O_WRONLY | O_CREAT | O_TRUNC;
        case OpenFor::Appending:
            return O_WRONLY | O_CREAT | O_APPEND;
    }
    return O_RDONLY;
}

// Why a file of this kind cannot be a data file, or null when it can.
const char *unusable_kind(const struct stat &st, OpenFor how) {
    if (S_ISREG(st.st_mode)) return nullptr;
    if (S_ISCHR(st.st_mode) && how != OpenFor::Reading) return nullptr;
    if (S_ISFIFO(st.st_mode))
        return "it is a FIFO, which would hold the platform up until a peer comes: name a regular file";
    if (S_ISDIR(st.st_mode)) return "it is a directory";
    if (S_ISSOCK(st.st_mode)) return "it is a socket: name a regular file";
    return how == OpenFor::Reading ? "it is not a regular file" : "it is not a regular file or a character device";
}

// Why opening `path` failed with `error`. ENXIO is a FIFO's when it has no reader, and a device's
// that is not there: /dev/tty, say, in a run without a controlling terminal.
std::string open_failure(int dir, const std::string &path, int error) {
    struct stat st {};
    if (error != ENXIO || fstatat(dir, path.c_str(), &st, 0) != 0) return std::strerror(error);
    if (S_ISFIFO(st.st_mode)) return "it is a FIFO that nobody reads: name a regular file";
    if (S_ISCHR(st.st_mode)) {
        return std::string("it is a device that cannot be opened (a terminal, where the run has none): ") +
               std::strerror(error);
    }
    return std::strerror(error);
}

}  // namespace

UniqueFd::~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
}

UniqueFd &UniqueFd::operator=(UniqueFd &&other) noexcept {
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

std::optional<std::string> unusable_output_path(const std::string &path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return std::nullopt;
    if (const char *why = unusable_kind(st, OpenFor::Writing)) return why;
    return std::nullopt;
}

int off_standard_descriptors(int fd) {
    if (fd < 0 || fd > STDERR_FILENO) return fd;
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return moved;
}

UniqueFd open_data_file(int dir, const std::string &path, OpenFor how, std::string *error, int extra_flags) {
    // Without O_NONBLOCK, opening a FIFO waits for its other end.
    UniqueFd fd(off_standard_descriptors(
        ::openat(dir, path.c_str(), open_flags(how) | O_NONBLOCK | O_CLOEXEC | extra_flags, 0644)));
    if (!fd) {
        *error = open_failure(dir, path, errno);
        return {};
    }
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) {
        *error = std::strerror(errno);
        return {};
    }
    if (const char *why = unusable_kind(st, how)) {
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

UniqueFd open_own_directory(const std::filesystem::path &path, bool create, std::string *why) {
    if (create) {
        std::error_code ec;
        std::filesystem::create_directories(path.parent_path(), ec);
        if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
            *why = std::string("it cannot be created: ") + std::strerror(errno);
            return {};
        }
    }
    UniqueFd dir(off_standard_descriptors(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)));
    struct stat st {};
    if (!dir) {
        int error = errno;
        if (error == ELOOP || (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))) {
            *why = "it is a symbolic link";
            error = ELOOP;
        } else {
            *why = error == ENOTDIR ? "it is not a directory" : std::strerror(error);
        }
        errno = error;
        return {};
    }
    // What is checked is the directory opened: a link or another directory put in its place after the
    // check is not the one written in.
    if (fstat(dir.get(), &st) != 0) {
        *why = std::strerror(errno);
        return {};
    }
    if (st.st_uid != geteuid()) {
        *why = "it belongs to another user (uid " + std::to_string(st.st_uid) + ")";
        errno = EPERM;
        return {};
    }
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        *why = std::string("users other than its owner may write in it (mode ") + mode + ")";
        errno = EPERM;
        return {};
    }
    return dir;
}

bool read_whole_file(const std::string &path, std::string *text, std::string *error, size_t max_size) {
    UniqueFd fd = open_data_file(AT_FDCWD, path, OpenFor::Reading, error);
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
            errno = EIO;
            return false;
        }
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

int append_whole_record(int fd, const char *data, size_t size, int *cut_error) noexcept {
    *cut_error = 0;
    size_t written = 0;
    int error = 0;
    while (written < size && error == 0) {
        const ssize_t n = ::write(fd, data + written, size - written);
        if (n > 0) {
            written += static_cast<size_t>(n);
        } else if (n == 0 || errno != EINTR) {
            error = n == 0 ? EIO : errno;
        }
    }
    if (error == 0 || written == 0) return error;
    const off_t end = lseek(fd, 0, SEEK_END);
    if (end < 0) {
        *cut_error = errno;
    } else if (end >= static_cast<off_t>(written) && ftruncate(fd, end - static_cast<off_t>(written)) != 0) {
        *cut_error = errno;
    }
    return error;
}

}  // namespace kestrum
