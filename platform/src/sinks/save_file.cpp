#include "save_file.h"

#include "log.h"
#include "report.h"
#include "shown.h"

#include <kestrum/kestrum_common.h>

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
    text.append(shown(path.string(), Shape::Address)).append("\"");
    return text;
}

// Opens the directory `inside` below the open root `dir` one level at a time, creating what is
// missing (mode 0700), never following a link; each is the user's own and closed to others, as the
// root is.
SaveTarget open_directory_chain(UniqueFd &dir, const fs::path &root, const fs::path &inside) {
    fs::path reached = root;
    for (const fs::path &part : inside) {
        if (part.empty() || part == ".") continue;
        reached /= part;
        std::string why;
        UniqueFd next = open_own_subdirectory(dir.get(), part.string(), true, &why);
        if (!next) {
            const bool not_own = errno == EPERM || errno == ELOOP;
            return refused(not_own ? ERR_CODE_NOT_PERM : ERR_CODE_IO, quoted(reached) + ": " + why);
        }
        dir = std::move(next);
    }
    return {};
}

// Opens `path` (a name in `dir`) as an output, to be emptied by its saver: not through a link, and not a file that
// also has a name elsewhere (a hard link), so that the writes land in this file only; locked, so that
// a second run (or channel) saving into it is refused instead of emptying it under the first one.
SaveTarget open_plain_file(int dir, const fs::path &path, const std::string &channel) {
    OutputRefusal refusal;
    SaveTarget out;
    out.file = OutputFile::open_in_own_folder(channel + " saved file", dir, path.filename().string(), path,
                                              OutputStart::Kept, "frame", &refusal);
    if (out.file) return out;
    switch (refusal.kind) {
        case OutputRefusal::Busy:
            return refused(ERR_CODE_BUSY, quoted(path) + " is being saved by another run or channel");
        case OutputRefusal::NotAllowed:
            return refused(ERR_CODE_NOT_PERM, quoted(path) + ": " + refusal.reason);
        case OutputRefusal::Failed:
            break;
    }
    return refused(ERR_CODE_IO, quoted(path) + " cannot be opened: " + refusal.reason);
}

}  // namespace

SaveTarget open_save_target(const fs::path &root, std::string_view directory, std::string_view file_name,
                            const std::string &channel) {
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
    return open_plain_file(dir.get(), resolved / std::string(file_name), channel);
}

std::optional<fs::path> usable_default_root(const fs::path &root, std::string *why) {
    if (open_own_directory(root, true, why) || (errno != EPERM && errno != ELOOP)) return root;
    // Made first by another user (a shared cache folder): never written in, nor waited for.
    std::string made_why;
    const std::optional<fs::path> own = make_own_directory_beside(root, &made_why);
    if (!own) {
        *why += "; no folder of the user's own can be made beside it: " + made_why;
        return std::nullopt;
    }
    report_on_stderr(
        "the default platform root \"%s\" cannot be used: %s; this run saves under \"%s\", a folder of "
        "its own",
        shown(root.string(), Shape::Address).c_str(), why->c_str(), shown(own->string(), Shape::Address).c_str());
    return own;
}

FrameSaver::FrameSaver(SaveTarget target, size_t depth)
    : file_(std::move(target.file)),
      depth_(depth ? depth : 1),
      writer_([this](std::stop_token stop) { write_loop(stop); }) {}

FrameSaver::~FrameSaver() {
    finish();
    if (dropped_ > 0) {
        platform_log(5, kCall, "%s: %llu frame(s) dropped, the file was written slower than the channel captured",
                     file_->shown_path().c_str(), static_cast<unsigned long long>(dropped_));
    }
}

bool FrameSaver::empty_file(std::string *why) {
    const int error = file_->empty();
    if (error == 0) return true;
    *why = "\"" + file_->shown_path() + "\" cannot be emptied: " + std::strerror(error);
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
        // The planes of a frame lie packed one after the other in its block: the block is the raw frame.
        const std::string_view bytes(reinterpret_cast<const char *>(frame->block->data()), frame->block->size());
        if (!file_->write(bytes)) {
            std::lock_guard lock(mutex_);
            failed_ = true;
            waiting_.clear();
            return;
        }
    }
}

}  // namespace kestrum
