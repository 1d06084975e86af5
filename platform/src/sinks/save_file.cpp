#include "save_file.h"

#include "log.h"

#include <kestrum/kestrum_common.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace kestrum {
namespace {

namespace fs = std::filesystem;

constexpr const char *kCall = "QM_MPI_VI_ChnSaveFile";

bool is_plain_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// True when `path` is `root` or lies below it; both are canonical.
bool stays_under(const fs::path &path, const fs::path &root) {
    const fs::path inside = path.lexically_relative(root);
    return !inside.empty() && *inside.begin() != "..";
}

SaveTarget refused(int32_t code, std::string reason) {
    SaveTarget out;
    out.code = code;
    out.reason = std::move(reason);
    return out;
}

std::string quoted(const fs::path &path) {
    // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) on "literal" + std::string.
    std::string text("\"");
    text.append(path.string()).append("\"");
    return text;
}

// Why opening `name` in `dir` without following links failed: a link in the way, or anything else.
SaveTarget open_failure(int dir, const fs::path &path, int error) {
    struct stat st {};
    if (error == ELOOP ||
        (fstatat(dir, path.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))) {
        return refused(ERR_CODE_NOT_PERM, quoted(path) + " is a symbolic link");
    }
    return refused(ERR_CODE_IO, quoted(path) + " cannot be opened: " + std::strerror(error));
}

// Opens the directory `inside` below the open root `dir` one level at a time, creating what is
// missing, never following a link.
SaveTarget open_directory_chain(UniqueFd &dir, const fs::path &root, const fs::path &inside) {
    fs::path reached = root;
    for (const fs::path &part : inside) {
        if (part.empty() || part == ".") continue;
        reached /= part;
        if (mkdirat(dir.get(), part.c_str(), 0755) != 0 && errno != EEXIST) {
            return refused(ERR_CODE_IO, quoted(reached) + " cannot be created: " + std::strerror(errno));
        }
        UniqueFd next(
            off_standard_descriptors(openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)));
        if (!next) return open_failure(dir.get(), reached, errno);
        dir = std::move(next);
    }
    return {};
}

// Opens `path` (a name in `dir`) for writing and locks it. Not through a link, and not a file
// that also has a name elsewhere (a hard link): the writes must land in this file only. Opened
// without blocking, so that a FIFO put in its place cannot hold the call up.
SaveTarget open_plain_file(int dir, const fs::path &path) {
    SaveTarget out;
    UniqueFd file(off_standard_descriptors(
        openat(dir, path.filename().c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644)));
    if (!file) return open_failure(dir, path, errno);
    struct stat st {};
    if (fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
        return refused(ERR_CODE_NOT_PERM, quoted(path) + " is not a plain file of its own");
    }
    // A second run saving into the same file would empty it under the first one's writes: the file
    // is locked while it is open, before it is emptied, and a file locked by another is left alone.
    if (flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        if (error == EWOULDBLOCK)
            return refused(ERR_CODE_BUSY, quoted(path) + " is being saved by another run or channel");
        return refused(ERR_CODE_IO, quoted(path) + " cannot be locked: " + std::strerror(error));
    }
    const int flags = fcntl(file.get(), F_GETFL);
    if (flags < 0 || fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return refused(ERR_CODE_IO, quoted(path) + " cannot be set to blocking writes: " + std::strerror(errno));
    }
    out.fd = std::move(file);
    out.path = path;
    return out;
}

}  // namespace

SaveTarget open_save_target(const fs::path &root, std::string_view directory, std::string_view file_name) {
    if (!is_plain_name(file_name)) return refused(ERR_CODE_ILLEGAL_PARAM, "the file name is not a plain name");

    // The root is the platform's own setting: made when missing, and written in only when it is the
    // user's own; everything below is opened from the descriptor checked.
    std::string why;
    UniqueFd dir = open_own_directory(root, true, &why);
    if (!dir) {
        const bool not_own = errno == EPERM || errno == ELOOP;
        return refused(not_own ? ERR_CODE_NOT_PERM : ERR_CODE_IO,
                       "the platform root " + quoted(root) + " cannot be used: " + why);
    }
    std::error_code ec;
    const fs::path real_root = fs::canonical(root, ec);
    if (ec) return refused(ERR_CODE_IO, "the platform root " + quoted(root) + " cannot be used: " + ec.message());

    // Resolve the directory the way the kernel would (links included) and keep it only when it
    // stays under the root. "/userdata/" means the root's own userdata.
    const fs::path wanted = (real_root / fs::path(directory).relative_path()).lexically_normal();
    const fs::path resolved = fs::weakly_canonical(wanted, ec);
    if (ec) return refused(ERR_CODE_IO, quoted(wanted) + " cannot be resolved: " + ec.message());
    if (!stays_under(resolved, real_root))
        return refused(ERR_CODE_NOT_PERM, "the directory leads out of the platform root");

    SaveTarget chain = open_directory_chain(dir, real_root, resolved.lexically_relative(real_root));
    if (chain.code) return chain;
    return open_plain_file(dir.get(), resolved / std::string(file_name));
}

FrameSaver::FrameSaver(SaveTarget target, size_t depth)
    : fd_(std::move(target.fd)),
      path_(std::move(target.path)),
      depth_(depth ? depth : 1),
      writer_([this](std::stop_token stop) { write_loop(stop); }) {}

FrameSaver::~FrameSaver() {
    finish();
    if (dropped_ > 0) {
        platform_log(5, kCall, "%s: %llu frame(s) dropped, the file was written slower than the channel captured",
                     path_.c_str(), static_cast<unsigned long long>(dropped_));
    }
}

bool FrameSaver::empty_file(std::string *why) {
    if (ftruncate(fd_.get(), 0) == 0) return true;
    *why = quoted(path_) + " cannot be emptied: " + std::strerror(errno);
    return false;
}

bool FrameSaver::finish() {
    if (writer_.joinable()) {
        writer_.request_stop();
        writer_.join();
    }
    std::lock_guard lock(mutex_);
    return !failed_;
}

void FrameSaver::offer(const FramePtr &frame) {
    {
        std::lock_guard lock(mutex_);
        if (failed_) return;
        if (waiting_.size() >= depth_) {
            waiting_.pop_front();
            ++dropped_;
        }
        waiting_.push_back(frame);
    }
    waiting_changed_.notify_one();
}

void FrameSaver::write_loop(std::stop_token stop) {
    for (;;) {
        FramePtr frame;
        {
            std::unique_lock lock(mutex_);
            // Once stopped, the wait returns at once: what still waits is written, then the loop ends.
            waiting_changed_.wait(lock, stop, [&] { return !waiting_.empty(); });
            if (waiting_.empty()) return;
            frame = std::move(waiting_.front());
            waiting_.pop_front();
        }
        if (!write_frame(*frame)) {
            std::lock_guard lock(mutex_);
            failed_ = true;
            waiting_.clear();
            return;
        }
    }
}

bool FrameSaver::write_frame(const Frame &frame) {
    // The planes of a frame lie packed one after the other in its block: the block is the raw frame.
    const uint8_t *bytes = frame.block->data();
    size_t left = frame.block->size();
    while (left > 0) {
        const ssize_t n = ::write(fd_.get(), bytes, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int error = n < 0 ? errno : EIO;
            const bool cut = ftruncate(fd_.get(), static_cast<off_t>(written_bytes_)) == 0;
            platform_log(2, kCall, "writing %s failed: %s; saving ends with %llu bytes%s", path_.c_str(),
                         std::strerror(error), static_cast<unsigned long long>(written_bytes_),
                         cut ? "" : " and a part of a frame");
            return false;
        }
        bytes += n;
        left -= static_cast<size_t>(n);
    }
    written_bytes_ += frame.block->size();
    return true;
}

}  // namespace kestrum
