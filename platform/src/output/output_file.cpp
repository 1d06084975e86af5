#include "output_file.h"

#include "report.h"
#include "shown.h"
#include "signal_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace kestrum {
namespace {

namespace fs = std::filesystem;

// How long an output may take nothing once the run was asked to end, as standard output may.
constexpr int64_t kPatienceNs = 2'000'000'000;
// How often a writer that waits for a stalled output looks whether the run is ending.
constexpr int kLookMs = 100;

std::atomic<bool> g_run_ending{false};
std::atomic<uint64_t> g_failed_outputs{0};

// "a line", "an event".
const char *article(const char *noun) {
    return noun[0] != '\0' && std::strchr("aeiou", noun[0]) ? "an" : "a";
}

int64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// ---- The outputs open in this process: two outputs of one run never name one file ----

struct Registered {
    uint64_t id;
    std::string label;
    dev_t dev;
    ino_t ino;
    std::string path;  // absolute, as named
};

// Never destroyed: an output that a program leaves open (its QM_MPI_SYS_Exit failed, or it never
// called it) is closed by the static destructors at exit, in whatever order they run.
std::mutex &g_registry_mutex = *new std::mutex;
std::vector<Registered> &g_registry = *new std::vector<Registered>;
uint64_t g_last_registration = 0;  // guarded by g_registry_mutex

std::string absolute_path(const fs::path &path) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    return (ec ? path : absolute).lexically_normal().string();
}

// The output of this run that already has the file `path`, `st` when it exists, or null. Called with
// g_registry_mutex held.
const Registered *registered_as(const struct stat *st, const std::string &path) {
    const auto it = std::find_if(g_registry.begin(), g_registry.end(), [&](const Registered &r) {
        return (st && r.dev == st->st_dev && r.ino == st->st_ino) || r.path == path;
    });
    return it == g_registry.end() ? nullptr : &*it;
}

// ---- What may be an output ----

bool is_dev_null(const struct stat &st) {
    return S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3);
}

// A folder in which others may put links and files: sticky, and writable by its group or by all.
bool is_shared(const struct stat &folder) {
    return (folder.st_mode & S_ISVTX) && (folder.st_mode & (S_IWGRP | S_IWOTH));
}

// In a shared folder, what belongs neither to the user nor to the folder's owner is not followed or
// written, as the kernel's protected_symlinks, protected_regular and protected_fifos do.
bool is_foreign(const struct stat &st, const struct stat &folder) {
    return st.st_uid != geteuid() && st.st_uid != folder.st_uid;
}

std::string uid_text(const struct stat &st) {
    return "(uid " + std::to_string(st.st_uid) + ")";
}

OutputRefusal refused(OutputRefusal::Kind kind, std::string reason) {
    return {kind, std::move(reason)};
}

// Why the file `st`, opened in (or about to be opened in) `folder`, cannot be an output; nothing when
// it can. A character device is judged only where `fd` is open on it (a terminal or /dev/null).
std::optional<OutputRefusal> kind_refusal(const struct stat &st, const struct stat &folder, int fd) {
    const bool shared = is_shared(folder);
    if (S_ISREG(st.st_mode)) {
        if (st.st_uid != geteuid()) {
            return refused(OutputRefusal::NotAllowed,
                           shared ? "it is a file of another user " + uid_text(st) +
                                        " in a folder that others may write in: not written, as the kernel's "
                                        "fs.protected_regular does"
                                  : "it belongs to another user " + uid_text(st));
        }
        if (shared && st.st_nlink > 1) {
            return refused(OutputRefusal::NotAllowed,
                           "it has another name (a hard link) in a folder that others may write in: not written");
        }
        return std::nullopt;
    }
    if (S_ISFIFO(st.st_mode)) {
        if (shared && is_foreign(st, folder)) {
            return refused(OutputRefusal::NotAllowed, "it is a FIFO of another user " + uid_text(st) +
                                                          " in a folder that others may write in: not written, as "
                                                          "the kernel's fs.protected_fifos does");
        }
        return std::nullopt;
    }
    if (S_ISDIR(st.st_mode)) return refused(OutputRefusal::NotAllowed, "it is a directory");
    if (S_ISSOCK(st.st_mode)) return refused(OutputRefusal::NotAllowed, "it is a socket");
    if (S_ISCHR(st.st_mode) && (is_dev_null(st) || fd < 0 || isatty(fd))) return std::nullopt;
    return refused(OutputRefusal::NotAllowed, "it is a device other than /dev/null or a terminal");
}

// Why opening `name` in `dir` failed with `error`, by what stands there.
OutputRefusal open_failure(int dir, const std::string &name, const struct stat &folder, int error) {
    struct stat st {};
    const bool exists = fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (error == ENXIO && exists && S_ISFIFO(st.st_mode))
        return refused(OutputRefusal::NotAllowed, "it is a FIFO that nobody reads");
    if (error == ENXIO && exists && S_ISSOCK(st.st_mode)) return refused(OutputRefusal::NotAllowed, "it is a socket");
    if (error == ENXIO && exists && S_ISCHR(st.st_mode)) {
        return refused(OutputRefusal::NotAllowed,
                       std::string("it is a device that cannot be opened (a terminal, where the run has none): ") +
                           std::strerror(error));
    }
    if (error == EISDIR) return refused(OutputRefusal::NotAllowed, "it is a directory");
    // The kernel's own protected_regular refuses what the policy refuses, with EACCES.
    if (error == EACCES && exists && is_shared(folder) && is_foreign(st, folder)) {
        if (std::optional<OutputRefusal> why = kind_refusal(st, folder, -1)) return *why;
    }
    return refused(OutputRefusal::Failed, std::strerror(error));
}

OutputRefusal link_refusal(const struct stat &link) {
    return refused(OutputRefusal::NotAllowed, "it is a symbolic link of another user " + uid_text(link) +
                                                  " in a folder that others may write in: not followed, as the "
                                                  "kernel's fs.protected_symlinks does");
}

// The folder `path` is in, reached as usual (links before the last part are followed, as the kernel
// does); empty, with `refusal` set, where the path names no file in a folder. Looked at by its path,
// not opened: an output takes no more descriptors than its own.
std::string folder_of(const fs::path &path, OutputRefusal *refusal) {
    const std::string name = path.filename().string();
    if (name.empty() || name == "." || name == "..") {
        *refusal = refused(OutputRefusal::NotAllowed, "it is a directory");
        return {};
    }
    const fs::path parent = path.parent_path();
    return parent.empty() ? "." : parent.string();
}

// Writes without SIGPIPE: a FIFO whose reader has gone fails the write (EPIPE), and does not end the
// program that the platform serves.
ssize_t writev_without_sigpipe(int fd, const iovec *parts, int count) {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &pipe_only, &before);
    const ssize_t n = ::writev(fd, parts, count);
    const int error = errno;
    if (n < 0 && error == EPIPE && !was_pending) {
        const timespec at_once{};
        while (sigtimedwait(&pipe_only, nullptr, &at_once) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    errno = error;
    return n;
}

UniqueFd checked_own_directory(UniqueFd dir, std::string *why) {
    // What is checked is the folder opened: a link or another folder put in its place after the check
    // is not the one written in.
    struct stat st {};
    if (fstat(dir.get(), &st) != 0) {
        *why = std::strerror(errno);
        return {};
    }
    if (st.st_uid != geteuid()) {
        *why = "it belongs to another user " + uid_text(st);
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

// Why opening a folder without following a link failed.
std::string directory_failure(int error, bool is_link) {
    if (error == ELOOP || is_link) return "it is a symbolic link";
    return error == ENOTDIR ? "it is not a directory" : std::strerror(error);
}

}  // namespace

// What an open produced: the descriptor, locked and registered, and how the file stands.
struct OutputFile::Opened {
    UniqueFd fd;
    bool regular = false;
    off_t size = 0;
    uint64_t registration = 0;
};

std::unique_ptr<OutputFile> OutputFile::open(std::string label, const std::string &path, OutputStart start,
                                             const char *record, OutputRefusal *refusal) {
    const std::string folder = folder_of(path, refusal);
    if (folder.empty()) return nullptr;
    Opened opened;
    if (std::optional<OutputRefusal> why =
            open_at(AT_FDCWD, path, folder.c_str(), label, absolute_path(path), start, false, &opened)) {
        *refusal = std::move(*why);
        return nullptr;
    }
    return std::unique_ptr<OutputFile>(
        new OutputFile(std::move(label), shown(path, Shape::Address), record, std::move(opened)));
}

std::unique_ptr<OutputFile> OutputFile::open_in_own_folder(std::string label, int dir, const std::string &name,
                                                           const fs::path &path, OutputStart start, const char *record,
                                                           OutputRefusal *refusal) {
    Opened opened;
    if (std::optional<OutputRefusal> why =
            open_at(dir, name, nullptr, label, absolute_path(path), start, true, &opened)) {
        *refusal = std::move(*why);
        return nullptr;
    }
    return std::unique_ptr<OutputFile>(
        new OutputFile(std::move(label), shown(path.string(), Shape::Address), record, std::move(opened)));
}

namespace {

// Opens `name` in `dir`: in a shared folder (or an own one) without following a link, then a link of
// the user's own (or the folder owner's) only in a shared one.
UniqueFd open_following_the_policy(int dir, const std::string &name, int flags, const struct stat &folder,
                                   bool own_folder, std::optional<OutputRefusal> *refusal) {
    const int no_follow = is_shared(folder) || own_folder ? O_NOFOLLOW : 0;
    UniqueFd fd(off_standard_descriptors(::openat(dir, name.c_str(), flags | no_follow, 0644)));
    // A link is ELOOP; where the kernel guards a sticky folder itself, another user's is EACCES.
    const int error = errno;
    if (fd || (error != ELOOP && error != EACCES) || !no_follow) return fd;
    struct stat link {};
    if (fstatat(dir, name.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(link.st_mode)) {
        errno = error;
        return {};
    }
    if (own_folder) {
        *refusal = refused(OutputRefusal::NotAllowed, "it is a symbolic link");
        return {};
    }
    if (is_foreign(link, folder)) {
        *refusal = link_refusal(link);
        return {};
    }
    // Nobody but the link's owner, or the folder's, can replace it in a sticky folder.
    return UniqueFd(off_standard_descriptors(::openat(dir, name.c_str(), flags, 0644)));
}

}  // namespace

// The one way an output is opened: `name` in `dir` (whose folder is `folder_path`, or `dir` itself),
// following a link only where the policy lets it, checked by what was opened, locked, registered, and
// emptied when it starts empty.
std::optional<OutputRefusal> OutputFile::open_at(int dir, const std::string &name, const char *folder_path,
                                                 const std::string &label, const std::string &path, OutputStart start,
                                                 bool own_folder, Opened *out) {
    struct stat folder {};
    if ((folder_path ? stat(folder_path, &folder) : fstat(dir, &folder)) != 0)
        return refused(OutputRefusal::Failed, std::strerror(errno));
    // Without O_NONBLOCK, opening a FIFO would wait for a reader; its writes are waited for by poll.
    const int flags =
        O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (start == OutputStart::Append ? O_APPEND : 0);
    std::optional<OutputRefusal> refusal;
    UniqueFd fd = open_following_the_policy(dir, name, flags, folder, own_folder, &refusal);
    if (refusal) return refusal;
    if (!fd) return open_failure(dir, name, folder, errno);
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) return refused(OutputRefusal::Failed, std::strerror(errno));
    if (own_folder && (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1))
        return refused(OutputRefusal::NotAllowed, "it is not a plain file of its own");
    if (std::optional<OutputRefusal> why = kind_refusal(st, folder, fd.get())) return why;
    // The folder judged is the one the file was opened in: one put in its place meanwhile is refused.
    struct stat folder_now {};
    if (folder_path && (stat(folder_path, &folder_now) != 0 || folder_now.st_dev != folder.st_dev ||
                        folder_now.st_ino != folder.st_ino)) {
        return refused(OutputRefusal::Failed, "its folder was replaced while it was opened");
    }
    out->regular = S_ISREG(st.st_mode);
    // /dev/null takes any number of writers, and loses nothing.
    if (!is_dev_null(st)) {
        std::lock_guard lock(g_registry_mutex);
        if (const Registered *other = registered_as(&st, path))
            return refused(OutputRefusal::Busy, "it is the file of " + other->label + " already");
        // Locked before it is emptied: a second run never empties the file under the first one's writes.
        // Not a terminal: /dev/tty is one node for every terminal, and a terminal is no file to keep whole.
        if (!S_ISCHR(st.st_mode) && flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK) return refused(OutputRefusal::Busy, "it is being written by another run");
            if (out->regular) {
                return refused(OutputRefusal::Failed, std::string("it cannot be locked: ") + std::strerror(errno));
            }
        }
        if (out->regular && start == OutputStart::Empty && ftruncate(fd.get(), 0) != 0)
            return refused(OutputRefusal::Failed, std::string("it cannot be emptied: ") + std::strerror(errno));
        out->registration = ++g_last_registration;
        g_registry.push_back({out->registration, label, st.st_dev, st.st_ino, path});
    }
    out->size = out->regular && start != OutputStart::Empty ? st.st_size : 0;
    out->fd = std::move(fd);
    return std::nullopt;
}

OutputFile::OutputFile(std::string label, std::string shown_path, const char *record, Opened opened)
    : label_(std::move(label)),
      shown_path_(std::move(shown_path)),
      record_(record),
      fd_(std::move(opened.fd)),
      regular_(opened.regular),
      size_(opened.size),
      registration_(opened.registration) {}

OutputFile::~OutputFile() {
    if (registration_ == 0) return;
    std::lock_guard lock(g_registry_mutex);
    std::erase_if(g_registry, [&](const Registered &r) { return r.id == registration_; });
}

bool OutputFile::ended() const noexcept {
    return ended_.load(std::memory_order_relaxed);
}

bool OutputFile::write(std::initializer_list<std::string_view> parts) noexcept {
    std::lock_guard lock(mutex_);
    if (!fd_) return false;
    size_t total = 0;
    for (std::string_view part : parts) total += part.size();
    size_t written = 0;
    int64_t stalled_since_ns = 0;
    while (written < total) {
        iovec pieces[4];
        int count = 0;
        size_t skip = written;
        for (std::string_view part : parts) {
            if (skip >= part.size()) {
                skip -= part.size();
                continue;
            }
            if (count == 4) break;
            pieces[count++] = {const_cast<char *>(part.data() + skip), part.size() - skip};
            skip = 0;
        }
        const ssize_t n =
            regular_ ? ::writev(fd_.get(), pieces, count) : writev_without_sigpipe(fd_.get(), pieces, count);
        if (n > 0) {
            written += static_cast<size_t>(n);
            stalled_since_ns = 0;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EAGAIN) {
            if (!wait_until_writable(&stalled_since_ns)) {
                give_up(written);
                return false;
            }
        } else {
            end(n < 0 ? errno : EIO, written);
            return false;
        }
    }
    size_ += static_cast<off_t>(total);
    return true;
}

bool OutputFile::wait_until_writable(int64_t *stalled_since_ns) const noexcept {
    for (;;) {
        pollfd out{fd_.get(), POLLOUT, 0};
        const int ready = ::poll(&out, 1, kLookMs);
        // Writable, or an error that the next write tells.
        if (ready > 0 || (ready < 0 && errno != EINTR)) return true;
        if (!run_ending()) {
            *stalled_since_ns = 0;
            continue;
        }
        const int64_t now = now_ns();
        if (*stalled_since_ns == 0) {
            *stalled_since_ns = now;
        } else if (now - *stalled_since_ns >= kPatienceNs) {
            return false;
        }
    }
}

int OutputFile::empty() noexcept {
    std::lock_guard lock(mutex_);
    if (!fd_ || !regular_) return 0;
    if (ftruncate(fd_.get(), 0) != 0 || lseek(fd_.get(), 0, SEEK_SET) != 0) return errno;
    size_ = 0;
    return 0;
}

void OutputFile::end(int error, size_t written) noexcept {
    // A regular file goes back to its last whole record; what went into a FIFO or to a terminal is gone.
    const bool cut_short = written > 0 && (!regular_ || ftruncate(fd_.get(), size_) != 0);
    const char *reason = std::strerror(error);
    if (cut_short) {
        report_on_stderr("%s \"%s\": %s %s cannot be written: %s; it ends here, %s %s cut short", label_.c_str(),
                         shown_path_.c_str(), article(record_), record_, reason, article(record_), record_);
    } else if (regular_) {
        report_on_stderr("%s \"%s\": %s %s cannot be written: %s; it ends with its last whole %s", label_.c_str(),
                         shown_path_.c_str(), article(record_), record_, reason, record_);
    } else {
        report_on_stderr("%s \"%s\": %s %s cannot be written: %s; it ends here", label_.c_str(), shown_path_.c_str(),
                         article(record_), record_, reason);
    }
    fd_ = UniqueFd();
    ended_.store(true, std::memory_order_relaxed);
    g_failed_outputs.fetch_add(1);
}

void OutputFile::give_up(size_t written) noexcept {
    report_on_stderr(
        "%s \"%s\": it took nothing for %lld s after the run was asked to end; given up: %s %s and "
        "every later one lost",
        label_.c_str(), shown_path_.c_str(), static_cast<long long>(kPatienceNs / 1'000'000'000),
        written > 0 ? "a cut" : "this", record_);
    fd_ = UniqueFd();
    ended_.store(true, std::memory_order_relaxed);
    g_failed_outputs.fetch_add(1);
}

UniqueFd open_own_directory(const fs::path &path, bool create, std::string *why) {
    if (create) {
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
            *why = std::string("it cannot be created: ") + std::strerror(errno);
            return {};
        }
    }
    UniqueFd dir(off_standard_descriptors(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)));
    if (!dir) {
        const int error = errno;
        struct stat st {};
        const bool is_link = lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
        *why = directory_failure(error, is_link);
        errno = error == ELOOP || is_link ? ELOOP : error;
        return {};
    }
    return checked_own_directory(std::move(dir), why);
}

UniqueFd open_own_subdirectory(int parent, const std::string &name, bool create, std::string *why) {
    if (create && mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) {
        *why = std::string("it cannot be created: ") + std::strerror(errno);
        return {};
    }
    UniqueFd dir(
        off_standard_descriptors(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)));
    if (!dir) {
        const int error = errno;
        struct stat st {};
        const bool is_link = fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
        *why = directory_failure(error, is_link);
        errno = error == ELOOP || is_link ? ELOOP : error;
        return {};
    }
    return checked_own_directory(std::move(dir), why);
}

UniqueFd make_new_own_subdirectory(int parent, const std::string &base, std::string *name, std::string *why) {
    *name = base;
    int made = -1;
    for (int n = 2; (made = mkdirat(parent, name->c_str(), 0700)) != 0 && errno == EEXIST && n <= 100; ++n)
        *name = base + "-" + std::to_string(n);
    if (made != 0) {
        *why = std::string("it cannot be created: ") + std::strerror(errno);
        return {};
    }
    return open_own_subdirectory(parent, *name, false, why);
}

std::optional<fs::path> make_own_directory_beside(const fs::path &taken, std::string *why) {
    std::string pattern = (taken.parent_path() / (taken.filename().string() + "-XXXXXX")).string();
    if (!mkdtemp(pattern.data())) {
        *why = std::strerror(errno);
        return std::nullopt;
    }
    return fs::path(pattern);
}

int write_whole_file(int dir, const std::string &name, std::string_view text) noexcept {
    // The draft's name holds the process id: two runs writing into one folder do not meet.
    const std::string draft = "." + name + "." + std::to_string(getpid());
    UniqueFd file(off_standard_descriptors(
        ::openat(dir, draft.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644)));
    int error = file ? 0 : errno;
    if (error == 0 && !write_all(file.get(), text.data(), text.size())) error = errno;
    if (file && ::close(file.release()) != 0 && error == 0) error = errno;
    if (error == 0 && ::renameat(dir, draft.c_str(), dir, name.c_str()) != 0) error = errno;
    if (error != 0) {
        ::unlinkat(dir, draft.c_str(), 0);
        g_failed_outputs.fetch_add(1);
    }
    return error;
}

std::optional<std::string> output_refusal(const std::string &path) {
    OutputRefusal refusal;
    const std::string folder_path = folder_of(path, &refusal);
    if (folder_path.empty()) return refusal.reason;
    struct stat folder {
    }, st{};
    if (stat(folder_path.c_str(), &folder) != 0) return std::nullopt;
    const char *name = path.c_str();
    if (lstat(name, &st) != 0) {
        std::lock_guard lock(g_registry_mutex);
        if (const Registered *other = registered_as(nullptr, absolute_path(path)))
            return "it is the file of " + other->label + " already";
        return std::nullopt;
    }
    if (S_ISLNK(st.st_mode) && is_shared(folder) && is_foreign(st, folder)) return link_refusal(st).reason;
    if (S_ISLNK(st.st_mode) && stat(name, &st) != 0) return std::nullopt;
    // A device or a FIFO is judged when it is opened: opening one now could end its reader's input.
    if (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode)) return std::nullopt;
    if (std::optional<OutputRefusal> why = kind_refusal(st, folder, -1)) return why->reason;
    {
        std::lock_guard lock(g_registry_mutex);
        if (const Registered *other = registered_as(&st, absolute_path(path)))
            return "it is the file of " + other->label + " already";
    }
    // A regular file of the user's own: is another run writing it?
    const UniqueFd probe(::open(name, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat opened {};
    if (probe && fstat(probe.get(), &opened) == 0 && opened.st_ino == st.st_ino &&
        flock(probe.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        return "it is being written by another run";
    }
    return std::nullopt;
}

void note_run_beginning() noexcept {
    g_run_ending.store(false);
}

void note_run_ending() noexcept {
    g_run_ending.store(true);
}

bool run_ending() noexcept {
    return g_run_ending.load() || SignalWatch::came() != 0;
}

uint64_t failed_outputs() noexcept {
    return g_failed_outputs.load();
}

void count_failed_output() noexcept {
    g_failed_outputs.fetch_add(1);
}

}  // namespace kestrum
