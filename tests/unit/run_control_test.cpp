// The stop flag, the SIGINT handler, the clock, the worker thread and option values.
#include "demo_common.h"

#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <ctime>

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
    ASSERT_EQ(worker_start(&worker, set_flag_worker, &result), 0);
    worker_join(&worker);
    EXPECT_EQ(result, 42);
    worker_join(&worker);  // a second join must not touch the finished thread

    WorkerThread never_started{};
    worker_join(&never_started);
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
