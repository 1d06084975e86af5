// The files the platform reads and writes. Reading: only what can hold data without holding the
// platform up (a FIFO would), never on a standard descriptor. Writing, through the one output module:
// a table of hostile targets (a planted link, another user's file in a shared folder, a hard link,
// devices, a FIFO without a reader, a second writer, two outputs naming one file), each refused with
// its reason and nothing written; outputs that fail or stall end once, told once, and fail the run.
// And the one rule for empty and blank-padded settings.
#include "files.h"
#include "output_file.h"
#include "settings.h"

#include <kestrum/kestrum.h>
#include <kestrum/kestrum_test_control.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using kestrum::OutputFile;
using kestrum::OutputRefusal;
using kestrum::OutputStart;

std::string file_text(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

size_t line_count(const std::string &text) {
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// A folder of the test's own, with a plain file, a folder and a FIFO in it.
class DataFiles : public testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/kestrum-files-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir_ = name;
        std::ofstream(dir_ / "plain") << "data";
        fs::create_directory(dir_ / "folder");
        ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Opens `name` (in the test's folder, or absolute) for reading: "open", or the reason.
    std::string read(const std::string &name, int *fd_out = nullptr) const {
        std::string error;
        kestrum::UniqueFd fd = kestrum::open_data_file(AT_FDCWD, path(name), &error);
        if (fd && fd_out) *fd_out = fd.get();
        return fd ? "open" : error;
    }
    // Opens `name` as an output: "open" (and closes it again), or the reason.
    std::string write(const std::string &name) const {
        OutputRefusal refusal;
        const std::unique_ptr<OutputFile> file =
            OutputFile::open("KESTRUM_TEST", path(name), OutputStart::Empty, "line", &refusal);
        return file ? "open" : refusal.reason;
    }
    fs::path path(const std::string &name) const { return name.starts_with("/") ? fs::path(name) : dir_ / name; }

    fs::path dir_;
};

TEST_F(DataFiles, OnlyFilesThatHoldDataAreReadAndNoneWaits) {
    const struct {
        const char *name;
        const char *outcome;  // "open", or a piece of the reason
    } cases[] = {
        {"plain", "open"}, {"/dev/null", "not a regular file"}, {"folder", "directory"},
        {"fifo", "FIFO"},  {"missing", "No such file"},
    };
    for (const auto &c : cases) {
        const std::string outcome = read(c.name);
        EXPECT_NE(outcome.find(c.outcome), std::string::npos) << c.name << ": " << outcome;
    }
}

TEST_F(DataFiles, NeverLandOnAStandardDescriptor) {
    const int saved_stdin = dup(STDIN_FILENO);
    ASSERT_GE(saved_stdin, 0);
    ::close(STDIN_FILENO);
    int fd = -1;
    const std::string outcome = read("plain", &fd);
    const bool stdin_still_closed = fcntl(STDIN_FILENO, F_GETFD) == -1;
    dup2(saved_stdin, STDIN_FILENO);
    ::close(saved_stdin);
    EXPECT_EQ(outcome, "open");
    EXPECT_GT(fd, STDERR_FILENO);
    EXPECT_TRUE(stdin_still_closed) << "the descriptor that was taken is given back";
}

// What may be an output, elsewhere than in a shared folder: a regular file, new or the user's own
// (a link of the user's own followed), /dev/null, a terminal, a FIFO with a reader; never a folder,
// another device, or a FIFO nobody reads (whose open or writes would wait).
TEST_F(DataFiles, OnlyWhatCanTakeDataWithoutHoldingThePlatformIsAnOutput) {
    fs::create_symlink(dir_ / "plain", dir_ / "own-link");
    int controller = -1, terminal = -1;
    ASSERT_EQ(openpty(&controller, &terminal, nullptr, nullptr, nullptr), 0);
    const std::string terminal_path = ttyname(terminal);
    const struct {
        std::string name;
        const char *outcome;
    } cases[] = {
        {"new", "open"},
        {"plain", "open"},
        {"own-link", "open"},
        {"/dev/null", "open"},
        {terminal_path, "open"},
        {"folder", "it is a directory"},
        {"folder/", "it is a directory"},
        {"fifo", "it is a FIFO that nobody reads"},
        {"/dev/zero", "it is a device other than /dev/null or a terminal"},
        {"/dev/full", "it is a device other than /dev/null or a terminal"},
        {"missing/new", "No such file or directory"},
    };
    for (const auto &c : cases) EXPECT_EQ(write(c.name), c.outcome) << c.name;
    EXPECT_EQ(file_text(dir_ / "plain"), "") << "an output starts empty";
    // With a reader at its other end, a FIFO is an output.
    const int reader = ::open((dir_ / "fifo").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(write("fifo"), "open");
    ::close(reader);
    ::close(controller);
    ::close(terminal);
}

// Catches /dev/tty, in a run without a terminal, called a FIFO that nobody reads: the reason says it
// is a device that cannot be opened.
TEST_F(DataFiles, TerminalThatTheRunLacksIsCalledWhatItIs) {
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A session of its own has no controlling terminal.
        ::close(pipe_fds[0]);
        std::string error = setsid() < 0 ? "setsid failed" : write("/dev/tty");
        const bool sent = kestrum::write_all(pipe_fds[1], error.data(), error.size());
        _exit(sent ? 0 : 1);
    }
    ::close(pipe_fds[1]);
    std::string outcome;
    char buffer[256];
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
        outcome.append(buffer, static_cast<size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(outcome, std::string("it is a device that cannot be opened (a terminal, where the run has none): ") +
                           std::strerror(ENXIO));
}

// Catches a planted link or another user's file written through in a shared folder (/tmp): as the
// kernel's protected_symlinks and protected_regular do, a link or a file that belongs neither to the
// user nor to the folder's owner is refused, and what it leads to is left as it was. (Root makes the
// other user's links and files with lchown; a folder of mode 1770 is one the kernel itself does not
// guard, whatever its settings.)
TEST_F(DataFiles, NothingOfAnotherUserIsWrittenInASharedFolder) {
    if (geteuid() != 0) GTEST_SKIP() << "another user's links and files are made by chown, as root";
    const struct passwd *nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const uid_t other = nobody->pw_uid;
    const fs::path victim = dir_ / "victim";
    std::ofstream(victim) << "keep";
    const auto owned_by_other = [&](const fs::path &p) { ASSERT_EQ(lchown(p.c_str(), other, other), 0); };
    const struct {
        const char *what;
        std::function<void(const fs::path &)> plant;
        const char *outcome;
    } cases[] = {
        {"another user's link", [&](const fs::path &p) { fs::create_symlink(victim, p), owned_by_other(p); },
         "it is a symbolic link of another user"},
        {"another user's dangling link",
         [&](const fs::path &p) { fs::create_symlink(dir_ / "made-through-link", p), owned_by_other(p); },
         "it is a symbolic link of another user"},
        {"another user's file", [&](const fs::path &p) { std::ofstream(p) << "keep", owned_by_other(p); },
         "it is a file of another user"},
        {"another user's FIFO with a reader", [&](const fs::path &p) { mkfifo(p.c_str(), 0666), owned_by_other(p); },
         "it is a FIFO of another user"},
        {"a hard link to a file of the user's", [&](const fs::path &p) { fs::create_hard_link(victim, p); },
         "it has another name (a hard link)"},
        {"the user's own link", [&](const fs::path &p) { fs::create_symlink(dir_ / "own-target", p); }, "open"},
        {"the user's own file", [&](const fs::path &p) { std::ofstream(p) << "old"; }, "open"},
    };
    for (const mode_t mode : {01777, 01770}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.what) + (mode == 01777 ? " in a folder of mode 1777" : " in 1770"));
            const fs::path shared = dir_ / "shared";
            fs::remove_all(shared);
            fs::remove(dir_ / "made-through-link");
            fs::create_directory(shared);
            ASSERT_EQ(chmod(shared.c_str(), mode), 0);
            const fs::path target = shared / "out.json";
            c.plant(target);
            const int reader = ::open(target.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
            EXPECT_TRUE(write(target).starts_with(c.outcome)) << write(target);
            if (reader >= 0) ::close(reader);
            EXPECT_EQ(file_text(victim), "keep");
            EXPECT_FALSE(fs::exists(dir_ / "made-through-link"));
        }
    }
    // Outside a shared folder another user's file is no output either.
    const fs::path theirs = dir_ / "theirs";
    std::ofstream(theirs) << "keep";
    owned_by_other(theirs);
    EXPECT_EQ(write(theirs), "it belongs to another user (uid " + std::to_string(other) + ")");
    EXPECT_EQ(file_text(theirs), "keep");
}

// Catches two writers of one file, which leave it unreadable: a second run (another open file,
// holding the lock) and a second output of the same run (by its path, or by another name) are refused;
// /dev/null takes any number.
TEST_F(DataFiles, EveryOutputHasOneWriter) {
    OutputRefusal refusal;
    const std::unique_ptr<OutputFile> first =
        OutputFile::open("KESTRUM_TIMELINE", (dir_ / "same.out").string(), OutputStart::Empty, "event", &refusal);
    ASSERT_TRUE(first) << refusal.reason;
    fs::create_symlink(dir_ / "same.out", dir_ / "other-name");
    EXPECT_EQ(write("same.out"), "it is the file of KESTRUM_TIMELINE already");
    EXPECT_EQ(write("other-name"), "it is the file of KESTRUM_TIMELINE already");
    EXPECT_EQ(kestrum::output_refusal((dir_ / "same.out").string()), "it is the file of KESTRUM_TIMELINE already");
    const std::unique_ptr<OutputFile> null_a =
        OutputFile::open("KESTRUM_TRACE", "/dev/null", OutputStart::Append, "line", &refusal);
    const std::unique_ptr<OutputFile> null_b =
        OutputFile::open("KESTRUM_TIMELINE", "/dev/null", OutputStart::Empty, "event", &refusal);
    EXPECT_TRUE(null_a && null_b);

    // Another run: the lock of an open file of its own.
    std::ofstream(dir_ / "locked") << "another run's";
    const int other_run = ::open((dir_ / "locked").c_str(), O_WRONLY);
    ASSERT_EQ(flock(other_run, LOCK_EX), 0);
    EXPECT_EQ(write("locked"), "it is being written by another run");
    EXPECT_EQ(kestrum::output_refusal((dir_ / "locked").string()), "it is being written by another run");
    EXPECT_EQ(file_text(dir_ / "locked"), "another run's") << "not emptied";
    ::close(other_run);
    EXPECT_EQ(write("locked"), "open");
}

// Runs `body` in a child process with a file-size limit of `limit` bytes (as `ulimit -f` does, the
// write failing with EFBIG, not the process killed); returns what it wrote to standard error.
std::string with_file_size_limit(rlim_t limit, const std::function<void()> &body) {
    int err[2];
    if (pipe(err) != 0) return "no pipe";
    const pid_t child = fork();
    if (child == 0) {
        dup2(err[1], STDERR_FILENO);
        signal(SIGXFSZ, SIG_IGN);
        const rlimit rl{limit, limit};
        setrlimit(RLIMIT_FSIZE, &rl);
        body();
        _exit(0);
    }
    ::close(err[1]);
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = ::read(err[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    ::close(err[0]);
    waitpid(child, nullptr, 0);
    return text;
}

// Catches a record cut in half and an output that goes on after a failed write: the file keeps its
// whole records, the output ends, it is told once, and the count of failed outputs grows.
TEST_F(DataFiles, AnOutputThatCannotBeWrittenEndsAtItsLastWholeRecordToldOnce) {
    const fs::path out = dir_ / "limited.jsonl";
    const std::string err = with_file_size_limit(100, [&] {
        OutputRefusal refusal;
        const std::unique_ptr<OutputFile> file =
            OutputFile::open("KESTRUM_TRACE", out.string(), OutputStart::Append, "line", &refusal);
        const uint64_t failed = kestrum::failed_outputs();
        const std::string line(39, 'x');
        int written = 0;
        while (written < 10 && file->write({line, "\n"})) ++written;
        const bool later = file->write("after\n");
        if (written != 2 || later || !file->ended() || kestrum::failed_outputs() != failed + 1) _exit(1);
    });
    EXPECT_EQ(file_text(out), std::string(39, 'x') + "\n" + std::string(39, 'x') + "\n");
    EXPECT_EQ(err, "kestrum: KESTRUM_TRACE \"" + out.string() + "\": a line cannot be written: " +
                       std::strerror(EFBIG) + "; it ends with its last whole line\n");

    // A FIFO whose reader has gone: the write fails (no SIGPIPE ends the process), and the output ends.
    const int reader = ::open((dir_ / "fifo").c_str(), O_RDONLY | O_NONBLOCK);
    OutputRefusal refusal;
    const std::unique_ptr<OutputFile> fifo =
        OutputFile::open("KESTRUM_TIMELINE", (dir_ / "fifo").string(), OutputStart::Empty, "event", &refusal);
    ASSERT_TRUE(fifo) << refusal.reason;
    ::close(reader);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(fifo->write("{},\n"));
    EXPECT_FALSE(fifo->write("{},\n"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "kestrum: KESTRUM_TIMELINE \"" + (dir_ / "fifo").string() +
                                                          "\": an event cannot be written: " + std::strerror(EPIPE) +
                                                          "; it ends here\n");
}

// Catches a stalled output (a FIFO whose reader reads no more, a terminal paused with Ctrl-S) holding
// the run past its end: it is waited for while the run goes on, and given up once the run is asked to
// end and it has taken nothing for two seconds, in one line that says what was lost.
TEST_F(DataFiles, AStalledOutputIsGivenUpOnceTheRunIsAskedToEnd) {
    const int reader = ::open((dir_ / "fifo").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    int controller = -1, terminal = -1;
    ASSERT_EQ(openpty(&controller, &terminal, nullptr, nullptr, nullptr), 0);
    for (const std::string &path : {(dir_ / "fifo").string(), std::string(ttyname(terminal))}) {
        SCOPED_TRACE(path);
        OutputRefusal refusal;
        const std::unique_ptr<OutputFile> output =
            OutputFile::open("KESTRUM_DISPLAY", path, OutputStart::Empty, "frame", &refusal);
        ASSERT_TRUE(output) << refusal.reason;
        kestrum::note_run_beginning();
        const std::string frame(1 << 20, 'f');  // more than a FIFO or a terminal holds
        testing::internal::CaptureStderr();
        std::future<bool> written = std::async(std::launch::async, [&] { return output->write({"FRAME\n", frame}); });
        EXPECT_EQ(written.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout)
            << "waits while the run goes on";
        kestrum::note_run_ending();
        EXPECT_FALSE(written.get());
        EXPECT_TRUE(output->ended());
        kestrum::note_run_beginning();
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "kestrum: KESTRUM_DISPLAY \"" + path +
                      "\": it took nothing for 2 s after the run was asked to end; given up: a cut frame and every "
                      "later one lost\n");
    }
    ::close(reader);
    ::close(controller);
    ::close(terminal);
}

// A trace that cannot be written any more ends with one line saying why; the calls themselves go on.
TEST_F(DataFiles, TraceThatCannotBeWrittenEndsWithOneLineSayingWhy) {
    const int reader = ::open((dir_ / "fifo").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_EQ(kestrum_test_set_trace((dir_ / "fifo").c_str()), 0);
    ::close(reader);
    testing::internal::CaptureStderr();
    EXPECT_NE(QM_MPI_SYS_Exit(), 0) << "the platform is not running";
    EXPECT_NE(QM_MPI_SYS_Exit(), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(kestrum_test_set_trace(nullptr), 0);
    EXPECT_EQ(err, "kestrum: KESTRUM_TRACE \"" + (dir_ / "fifo").string() +
                       "\": a line cannot be written: " + std::strerror(EPIPE) + "; it ends here\n");
    EXPECT_EQ(line_count(err), 1u) << "told once";
}

// The folders the platform writes in (KESTRUM_GRAPH's, a run's own inside it): the user's own and
// closed to others, made with mode 0700 where missing; never a link, another user's folder, or one
// that others may write in.
TEST_F(DataFiles, OutputFoldersAreTheUsersOwnAndClosedToOthers) {
    std::string why;
    ASSERT_TRUE(kestrum::open_own_directory(dir_ / "made" / "graphs", true, &why)) << why;
    EXPECT_EQ(fs::status(dir_ / "made" / "graphs").permissions(), fs::perms::owner_all);
    fs::create_directory_symlink(dir_ / "folder", dir_ / "linked");
    EXPECT_FALSE(kestrum::open_own_directory(dir_ / "linked", true, &why));
    EXPECT_EQ(why, "it is a symbolic link");
    fs::permissions(dir_ / "folder", fs::perms::group_write, fs::perm_options::add);
    EXPECT_FALSE(kestrum::open_own_directory(dir_ / "folder", true, &why));
    EXPECT_NE(why.find("users other than its owner may write in it (mode 0"), std::string::npos) << why;
    const kestrum::UniqueFd made = kestrum::open_own_directory(dir_ / "made", false, &why);
    ASSERT_TRUE(made);
    EXPECT_TRUE(kestrum::open_own_subdirectory(made.get(), "run-1", true, &why)) << why;
    EXPECT_EQ(fs::status(dir_ / "made" / "run-1").permissions(), fs::perms::owner_all);
    EXPECT_EQ(kestrum::write_whole_file(made.get(), "001.dot", "digraph {}\n"), 0);
    EXPECT_EQ(file_text(dir_ / "made" / "001.dot"), "digraph {}\n");
}

// Unset, empty or blank: the default. Blanks around a value: refused, never guessed away.
TEST(Settings, OneRuleForEmptyAndBlankPaddedValues) {
    const struct {
        const char *value;  // null: unset
        const char *read;   // null: absent
        bool refused;
    } cases[] = {
        {nullptr, nullptr, false}, {"", nullptr, false},        {"  \t", nullptr, false}, {"30", "30", false},
        {" 30", nullptr, true},    {"out.y4m ", nullptr, true}, {"a b", "a b", false},
    };
    for (const auto &c : cases) {
        if (c.value) {
            setenv("KESTRUM_TEST_SETTING", c.value, 1);
        } else {
            unsetenv("KESTRUM_TEST_SETTING");
        }
        std::vector<std::string> errors;
        const std::optional<std::string> read = kestrum::setting("KESTRUM_TEST_SETTING", errors);
        EXPECT_EQ(read.has_value(), c.read != nullptr) << (c.value ? c.value : "(unset)");
        if (read && c.read) {
            EXPECT_EQ(*read, c.read);
        }
        ASSERT_EQ(errors.size(), c.refused ? 1u : 0u) << (c.value ? c.value : "(unset)");
        if (c.refused) {
            EXPECT_EQ(errors[0], "kestrum: KESTRUM_TEST_SETTING is not valid: its value has blanks around it");
        }
    }
    unsetenv("KESTRUM_TEST_SETTING");
}

}  // namespace
