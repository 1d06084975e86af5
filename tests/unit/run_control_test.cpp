// The stop flag, the SIGINT handler, the clock, the worker thread, exit statuses and option values.
#include "demo_common.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <climits>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fstream>

namespace {

class RunControl : public ::testing::Test {
protected:
    // The flag is never reset by a program; each test starts from a fresh one.
    void SetUp() override { quit_flag.store(false); }
};

void *set_flag_worker(void *arg) {
    *static_cast<int *>(arg) = 42;
    return nullptr;
}

}  // namespace

TEST_F(RunControl, HandlerWritesItsLineAndSetsTheFlagEveryTime) {
    testing::internal::CaptureStderr();
    sigint_handler(SIGINT);
    EXPECT_TRUE(quit_flag.load());
    sigint_handler(SIGINT);
    sigint_handler(15);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "signal 2\nsignal 2\nsignal 15\n");
    EXPECT_TRUE(quit_flag.load());
}

TEST_F(RunControl, HandlerRunsOnARealSignal) {
    signal(SIGINT, sigint_handler);
    testing::internal::CaptureStderr();
    raise(SIGINT);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "signal 2\n");
    EXPECT_TRUE(quit_flag.load());
    signal(SIGINT, SIG_DFL);
}

TEST_F(RunControl, WaitEndsAtOnceWhenTheFlagIsSet) {
    quit_flag.store(true);
    wait_for_quit(10 * 1000 * 1000);  // would take ten seconds per look if it slept first
    SUCCEED();
}

TEST_F(RunControl, ClockIsTheMonotonicClockInMicroseconds) {
    timespec before{};
    clock_gettime(CLOCK_MONOTONIC, &before);
    const int64_t now = get_now_us();
    timespec after{};
    clock_gettime(CLOCK_MONOTONIC, &after);
    EXPECT_GE(now, int64_t{before.tv_sec} * 1000000 + before.tv_nsec / 1000);
    EXPECT_LE(now, int64_t{after.tv_sec} * 1000000 + after.tv_nsec / 1000);
}

TEST_F(RunControl, WorkerRunsAndIsJoinedOnce) {
    WorkerThread worker{};
    int result = 0;
    ASSERT_EQ(worker_start(HERE, &worker, set_flag_worker, &result), 0);
    worker_join(&worker);
    EXPECT_EQ(result, 42);
    worker_join(&worker);  // a second join must not touch the finished thread

    WorkerThread never_started{};
    worker_join(&never_started);
}

// What a program's last steps return and say: each case in a process of its own, since the failed step
// noted is the process's.
TEST(ExitStatus, AStatusOtherThanTheRunsOwnNamesTheFirstStepThatFailed) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const LogSite vo_init = {"vo_init", 70};
    const LogSite main_site = {"main", 250};
    const std::string none = "^$";

    // Nothing failed: the run status alone.
    EXPECT_EXIT(exit(finish_output(exit_status_of_run(0))), testing::ExitedWithCode(0), none);
    EXPECT_EXIT(exit(finish_output(exit_status_of_run(-1))), testing::ExitedWithCode(1), none);
    // A step failed and the run went on: the first one is named, in hexadecimal where it is a status.
    EXPECT_EXIT(
        {
            note_failed_call(vo_init, "QM_MPI_VO_BindLayer", static_cast<int32_t>(0xA00F8003));
            note_failed_step(main_site, "pthread_create", "Resource temporarily unavailable");
            exit(finish_output(exit_status_of_run(0)));
        },
        testing::ExitedWithCode(1), "^exit status 1: QM_MPI_VO_BindLayer failed \\(a00f8003\\) in vo_init\n$");
    // The exit report already says why: a nonzero run status gives 1 without a word more.
    EXPECT_EXIT(
        {
            note_failed_call(vo_init, "QM_MPI_VO_BindLayer", -1);
            exit(finish_output(exit_status_of_run(static_cast<int32_t>(0xA0028003))));
        },
        testing::ExitedWithCode(1), none);
    // A failed stop: its status's low eight bits are its own; where they are 0, the 1 that replaces them
    // is explained.
    EXPECT_EXIT(
        {
            note_failed_call(main_site, "QM_MPI_VENC_StopRecvFrame", static_cast<int32_t>(0xA0048009));
            exit(finish_output(exit_status_of_stop(static_cast<int32_t>(0xA0048009))));
        },
        testing::ExitedWithCode(9), none);
    EXPECT_EXIT(
        {
            note_failed_call(main_site, "QM_MPI_VENC_StopRecvFrame", static_cast<int32_t>(0xA0048100));
            exit(finish_output(exit_status_of_stop(static_cast<int32_t>(0xA0048100))));
        },
        testing::ExitedWithCode(1), "^exit status 1: QM_MPI_VENC_StopRecvFrame failed \\(a0048100\\) in main\n$");
    // Before a run status exists (the usage text, an output file that cannot be opened) nothing is said.
    EXPECT_EXIT(
        {
            note_failed_step(main_site, "open", "No such file or directory");
            exit(finish_output(EXIT_STATUS_FAILED));
        },
        testing::ExitedWithCode(1), none);
}

namespace {

// Address space in use by this process, in bytes.
rlim_t address_space_in_use() {
    std::ifstream statm("/proc/self/statm");
    rlim_t pages = 0;
    statm >> pages;
    return pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
}

// A program's worker started with 1 MiB of address space to spare, then its end.
[[noreturn]] void start_worker_without_room() {
    const rlimit limit = {address_space_in_use() + (1u << 20), RLIM_INFINITY};
    setrlimit(RLIMIT_AS, &limit);
    WorkerThread worker = {};
    int result = 0;
    const int ret = worker_start(LogSite{"main", 1}, &worker, set_flag_worker, &result);
    fprintf(stderr, "%d %s\n", ret, worker.cause);
    exit(finish_output(exit_status_of_run(0)));
}

}  // namespace

// A thread whose stack does not fit under the address-space limit: the cause names memory, and the
// failed step is the run's.
TEST(WorkerStart, ThreadWithoutRoomForItsStackSaysMemory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' runtimes reserve terabytes of address space and map for every thread";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, without thread stacks to reuse
    EXPECT_EXIT(start_worker_without_room(), testing::ExitedWithCode(1),
                "^11 Resource temporarily unavailable \\(not enough memory for a thread stack of [0-9]+ KiB\\)\n"
                "exit status 1: pthread_create failed \\(Resource temporarily unavailable \\(not enough memory "
                "for a thread stack of [0-9]+ KiB\\)\\) in main\n$");
}

TEST(OptionValue, ReadsLikeAtoiAndSaturatesOutsideThe32BitRange) {
    const struct {
        const char *text;
        int32_t value;
    } cases[] = {
        {"1920", 1920},
        {"-1", -1},
        {"+5", 5},
        {"  42", 42},
        {"12abc", 12},
        {"abc", 0},
        {"", 0},
        {"-", 0},
        {"2147483647", INT32_MAX},
        {"-2147483648", INT32_MIN},
        {"2147483648", INT32_MAX},
        {"-2147483649", INT32_MIN},
        {"99999999999999999999999", INT32_MAX},
        {"0x10", 0},
    };
    for (const auto &c : cases) EXPECT_EQ(option_value(c.text), c.value) << '"' << c.text << '"';
}
