// Opening the files the platform's settings and requests name (the call trace, a Y4M display, a video
// file camera, a saved camera channel, a detector script). Such a path may name anything: a FIFO whose
// open or writes wait for a peer that never comes, a socket, a directory. So every open is made
// without waiting, a file that is not a regular one (or, for output, a character device such as
// /dev/null) is refused with the reason, and no file lands on descriptors 0, 1 or 2, where a program
// started with its standard streams closed would mix its console lines into the data.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kestrum {

// An open file descriptor, closed with its owner.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd();
    UniqueFd(UniqueFd &&other) noexcept : fd_(other.release()) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept;
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;

    int get() const { return fd_; }
    int release();
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

enum class OpenFor {
    Reading,    // an existing regular file
    Writing,    // created or emptied; a regular file or a character device
    Appending,  // created or added to; a regular file or a character device
};

// Opens `path` relative to the directory `dir` (AT_FDCWD: the working directory) as `how` says, with
// `extra_flags` (such as O_NOFOLLOW) added. Returns the descriptor, above 2, in blocking mode; or an
// empty one with `error` set to the reason (without the path).
UniqueFd open_data_file(int dir, const std::string &path, OpenFor how, std::string *error, int extra_flags = 0);

// Opens the directory `path` when it is one that only its user controls: not a symbolic link, owned
// by the user the platform runs as, writable by no other user (so that no one else can have made it
// first, or redirect or replace what is written in it). With `create`, a missing one is made, mode
// 0700 (its missing parents as usual). Returns the descriptor; or an empty one with `why` set to the
// reason (without the path) and errno set: ENOENT when it does not exist, ELOOP for a link, EPERM
// when it is not the user's own.
UniqueFd open_own_directory(const std::filesystem::path &path, bool create, std::string *why);

// Why `path` cannot take data written to it later (an existing FIFO, socket or directory), or
// nothing when it can: a path that does not exist yet will be created. Opens nothing.
std::optional<std::string> unusable_output_path(const std::string &path);

// Writes `size` bytes at the end of the file `fd` as one whole record (a trace line, a timeline
// event), so that a reader never sees half of one. Returns 0, or the errno of a write that could not
// finish (a full disk, a file-size limit); then what went of the record is cut away again, so that
// the file holds whole records only, and `cut_error` is set to the errno of a cut that failed (else 0).
int append_whole_record(int fd, const char *data, size_t size, int *cut_error) noexcept;

// A descriptor the platform opened, moved above 2 when it landed on a standard one (the original is
// closed); -1 (and errno set) when that fails.
int off_standard_descriptors(int fd);

// Reads the whole regular file `path` (at most `max_size` bytes) into `text`: true, or false with
// `error` set to the reason.
bool read_whole_file(const std::string &path, std::string *text, std::string *error, size_t max_size = 1 << 24);

// Writes all `size` bytes, going on after a partial write or an interruption: true, or false with
// errno set.
bool write_all(int fd, const void *data, size_t size);

}  // namespace kestrum
