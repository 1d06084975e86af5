#include "demo_common.h"

#include <fcntl.h>
#include <signal.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>

std::atomic<bool> quit_flag{false};

namespace {

/* Decimal digits of value at the end of buf; returns where they start. No stdio: signal-safe. */
char *format_decimal(int value, char *end)
{
    unsigned magnitude = value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
    char *p = end;
    do {
        *--p = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0)
        *--p = '-';
    return p;
}

}  // namespace

void process_init(void)
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            /* The lowest free descriptor is the closed one. Should even /dev/null not open, the next
             * descriptor closed stays closed: nothing better is left to do. */
            const int null_fd = open("/dev/null", O_RDWR);
            if (null_fd >= 0 && null_fd != fd)
                close(null_fd);
        }
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    signal(SIGXFSZ, SIG_IGN);
}

void sigint_handler(int signo)
{
    static const char kPrefix[] = "signal ";
    char line[sizeof kPrefix + 16];
    char digits[16];
    char *end = digits + sizeof digits;
    const char *number = format_decimal(signo, end);
    size_t len = 0;
    for (size_t i = 0; i + 1 < sizeof kPrefix; ++i)
        line[len++] = kPrefix[i];
    while (number < end)
        line[len++] = *number++;
    line[len++] = '\n';
    ssize_t written = write(STDERR_FILENO, line, len);
    (void)written; /* nothing can be done about a failed write to standard error here */
    quit_flag.store(true);
}

void install_signal_handlers(void)
{
    signal(SIGINT, sigint_handler);
    signal(SIGTERM, sigint_handler);
    signal(SIGHUP, sigint_handler);
}

int exit_status_of_run(int32_t run_status)
{
    return run_status == 0 ? EXIT_STATUS_OK : EXIT_STATUS_FAILED;
}

int exit_status_of_stop(int32_t stop_status)
{
    const int low_bits = static_cast<int>(static_cast<uint32_t>(stop_status) & 0xFFu);
    return low_bits != 0 ? low_bits : EXIT_STATUS_FAILED;
}

int64_t get_now_us(void)
{
    struct timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

void wait_for_quit(useconds_t poll_us)
{
    while (!quit_flag.load())
        usleep(poll_us);
}

int worker_start(WorkerThread *worker, void *(*entry)(void *), void *arg)
{
    const int ret = pthread_create(&worker->handle, nullptr, entry, arg);
    worker->started = ret == 0;
    return ret;
}

void worker_join(WorkerThread *worker)
{
    if (!worker->started)
        return;
    pthread_join(worker->handle, nullptr);
    worker->started = false;
}

void print_banner(const char *name)
{
    printf("========%s========\n", name);
}

int32_t option_value(const char *text)
{
    const char *p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        ++p;
    const bool negative = *p == '-';
    if (*p == '-' || *p == '+')
        ++p;
    /* Accumulate as a negative number: its range reaches INT32_MIN. */
    int64_t value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 - (*p - '0');
        if (value < INT32_MIN) {
            value = INT32_MIN - int64_t{1};
            while (p[1] >= '0' && p[1] <= '9')
                ++p;
        }
    }
    if (negative)
        return value < INT32_MIN ? INT32_MIN : static_cast<int32_t>(value);
    return -value > INT32_MAX ? INT32_MAX : static_cast<int32_t>(-value);
}
