// Reading the files the platform's settings name (a video file camera, a detector script, a stream's
// SDP file). Such a path may name anything: a FIFO whose open or reads wait for a peer that never
// comes, a socket, a directory. So every open is made without waiting, a file that is not a regular
// one is refused with the reason, and no file lands on descriptors 0, 1 or 2, where a program started
// with its standard streams closed would mix its console lines into the data. (What the platform
// writes is opened by the output module, output_file.h.)
#pragma once

#include <cstddef>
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

// Opens the existing regular file `path`, relative to the directory `dir` (AT_FDCWD: the working
// directory), for reading. Returns the descriptor, above 2, in blocking mode; or an empty one with
// `error` set to the reason (without the path).
UniqueFd open_data_file(int dir, const std::string &path, std::string *error);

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
