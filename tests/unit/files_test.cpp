// What the platform opens when its settings name a path: only what can hold data without holding the
// platform up (a FIFO, with or without its other end, would), never on a standard descriptor, and a
// trace that cannot be written any more ends with whole lines and one line saying why. And the one
// rule for empty and blank-padded settings.
#include "files.h"
#include "settings.h"

#include <kestrum/kestrum.h>
#include <kestrum/kestrum_test_control.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using kestrum::OpenFor;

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

    // Opens `name` (in the test's folder, or absolute) as `how`: the descriptor, or the reason.
    std::string open(const std::string &name, OpenFor how, int *fd_out = nullptr) const {
        std::string error;
        const fs::path path = name.starts_with("/") ? fs::path(name) : dir_ / name;
        kestrum::UniqueFd fd = kestrum::open_data_file(AT_FDCWD, path, how, &error);
        if (fd && fd_out) *fd_out = fd.get();
        return fd ? "open" : error;
    }

    fs::path dir_;
};

// A kind of file that must be refused, and how the refusal reads.
TEST_F(DataFiles, OnlyFilesThatHoldDataOpenAndNoneWaits) {
    const struct {
        const char *name;
        OpenFor how;
        const char *outcome;  // "open", or a piece of the reason
    } cases[] = {
        {"plain", OpenFor::Reading, "open"},
        {"plain", OpenFor::Appending, "open"},
        {"new", OpenFor::Writing, "open"},
        {"/dev/null", OpenFor::Writing, "open"},
        {"/dev/null", OpenFor::Reading, "not a regular file"},
        {"folder", OpenFor::Reading, "directory"},
        {"folder", OpenFor::Writing, "Is a directory"},
        {"fifo", OpenFor::Writing, "FIFO that nobody reads"},
        {"fifo", OpenFor::Reading, "FIFO"},
        {"missing", OpenFor::Reading, "No such file"},
    };
    for (const auto &c : cases) {
        const std::string outcome = open(c.name, c.how);
        EXPECT_NE(outcome.find(c.outcome), std::string::npos) << c.name << ": " << outcome;
    }
    // With a reader at its other end, a FIFO would still hold every write up once the reader stalls.
    const int reader = ::open((dir_ / "fifo").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_NE(open("fifo", OpenFor::Appending).find("FIFO"), std::string::npos);
    ::close(reader);
}

// Catches /dev/tty, in a run without a terminal, called a FIFO that nobody reads: the reason says it
// is a device that cannot be opened. (Where the run has a terminal, it opens, as /dev/null does.)
TEST_F(DataFiles, TerminalThatTheRunLacksIsCalledWhatItIs) {
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A session of its own has no controlling terminal.
        ::close(pipe_fds[0]);
        std::string error = setsid() < 0 ? "setsid failed" : open("/dev/tty", OpenFor::Writing);
        const bool sent = kestrum::write_all(pipe_fds[1], error.data(), error.size());
        _exit(sent ? 0 : 1);
    }
    ::close(pipe_fds[1]);
    std::string outcome;
    char buffer[256];
    for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) outcome.append(buffer, static_cast<size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(outcome, std::string("it is a device that cannot be opened (a terminal, where the run has none): ") +
                           std::strerror(ENXIO));
}

TEST_F(DataFiles, NeverLandOnAStandardDescriptor) {
    const int saved_stdin = dup(STDIN_FILENO);
    ASSERT_GE(saved_stdin, 0);
    ::close(STDIN_FILENO);
    int fd = -1;
    const std::string outcome = open("plain", OpenFor::Reading, &fd);
    const bool stdin_still_closed = fcntl(STDIN_FILENO, F_GETFD) == -1;
    dup2(saved_stdin, STDIN_FILENO);
    ::close(saved_stdin);
    EXPECT_EQ(outcome, "open");
    EXPECT_GT(fd, STDERR_FILENO);
    EXPECT_TRUE(stdin_still_closed) << "the descriptor that was taken is given back";
}

// A trace on a device that takes nothing: the first line that cannot be written ends the trace, with
// one line on standard error naming the file and the reason; the calls themselves go on.
TEST(Trace, ThatCannotBeWrittenEndsWithOneLineSayingWhy) {
    ASSERT_EQ(kestrum_test_set_trace("/dev/full"), 0);
    testing::internal::CaptureStderr();
    EXPECT_NE(QM_MPI_SYS_Exit(), 0) << "the platform is not running";
    EXPECT_NE(QM_MPI_SYS_Exit(), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(kestrum_test_set_trace(nullptr), 0);
    EXPECT_TRUE(err.starts_with("kestrum: KESTRUM_TRACE \"/dev/full\": the line of call ")) << err;
    EXPECT_NE(err.find(" cannot be written: No space left on device; the trace ends here\n"), std::string::npos);
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << "told once";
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
