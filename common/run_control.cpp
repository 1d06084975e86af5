#include "demo_common.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

std::atomic<bool> quit_flag{false};

namespace {

/* How long standard output may take nothing at all before the run stops waiting for it, once it is
 * ending. */
const int STDOUT_PATIENCE_MS = 2000;

/* How often a join looks whether the worker has ended, and a waited-out get whether the run ends. */
const useconds_t LOOK_US = 10000;

/* What a failed get without bound waits out: the second after which the platform's get without bound
 * gives up on a channel that delivers nothing. */
const int32_t UNBOUNDED_GET_RETRY_MS = 1000;

/* Sent to a worker that waits in a write to a standard output that takes no more. Its default is to
 * be ignored, so that nobody else's SIGURG ends the program; its handler does nothing: the write it
 * interrupts is restarted and then fails at once, since standard output no longer waits. */
const int WAKE_SIGNAL = SIGURG;

/* Set once standard output no longer waits; its file status flags before that, to put back at exit. */
std::atomic<bool> stdout_stopped_waiting{false};
std::atomic<int> stdout_flags_before{0};
static_assert(std::atomic<int>::is_always_lock_free, "stdout_flags_before is written from a signal handler");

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

/* Whether a write to standard output would be taken within timeout_ms: true also where it would fail at
 * once (a reader that has gone) or where poll cannot tell. Async-signal-safe. */
bool stdout_takes_more(int timeout_ms)
{
    struct pollfd out = {STDOUT_FILENO, POLLOUT, 0};
    return poll(&out, 1, timeout_ms) != 0;
}

/* Bytes that standard output holds and its reader has not taken yet (a pipe's content, a terminal's
 * or a socket's output queue), or -1 where that cannot be told (a file, which never stalls). */
int stdout_held_bytes(void)
{
    struct stat st;
    int held = -1;
    if (fstat(STDOUT_FILENO, &st) != 0)
        return -1;
    const unsigned long request = S_ISFIFO(st.st_mode) ? FIONREAD : TIOCOUTQ;
    return ioctl(STDOUT_FILENO, request, &held) == 0 ? held : -1;
}

/* What the last look at standard output saw: how much it held, and since when its reader has been
 * seen to take nothing. */
typedef struct StdoutWatch {
    int held;
    int64_t idle_since_us;
} StdoutWatch;

StdoutWatch stdout_watch_start(void)
{
    const StdoutWatch watch = {stdout_held_bytes(), get_now_us()};
    return watch;
}

/* Whether standard output's reader has taken nothing for STDOUT_PATIENCE_MS: no look found room, and
 * what it holds stayed the same. A slow reader frees a few bytes at a time, which a waiting writer
 * fills again before a look can find room; the change in what it holds shows it is still reading. */
bool stdout_reader_stopped(StdoutWatch *watch)
{
    const int held = stdout_held_bytes();
    const int64_t now_us = get_now_us();
    if (stdout_takes_more(0) || held != watch->held) {
        watch->held = held;
        watch->idle_since_us = now_us;
        return false;
    }
    return now_us - watch->idle_since_us >= int64_t{STDOUT_PATIENCE_MS} * 1000;
}

/* From now on a write that standard output cannot take at once fails (and its line is lost) instead
 * of waiting. The flag belongs to the open file, which others may share: it is put back at exit.
 * Async-signal-safe. */
void stdout_stop_waiting(void)
{
    const int flags = fcntl(STDOUT_FILENO, F_GETFL);
    if (flags < 0 || (flags & O_NONBLOCK) != 0)
        return;
    if (fcntl(STDOUT_FILENO, F_SETFL, flags | O_NONBLOCK) == 0) {
        stdout_flags_before.store(flags);
        stdout_stopped_waiting.store(true);
    }
}

void wake_handler(int signo)
{
    (void)signo;
}

}  // namespace

void open_closed_standard_descriptors(void)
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
    /* A second signal while the run ends insists: a standard output that takes nothing more is no
     * longer waited for. */
    if (quit_flag.exchange(true) && !stdout_takes_more(0))
        stdout_stop_waiting();
}

void install_signal_handlers(void)
{
    signal(SIGINT, sigint_handler);
    signal(SIGTERM, sigint_handler);
    signal(SIGHUP, sigint_handler);
    signal(WAKE_SIGNAL, wake_handler);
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
    /* A worker that waits in a write to a standard output that nobody reads would never end: once
     * standard output has taken nothing at all for STDOUT_PATIENCE_MS, it stops waiting, and the
     * worker is woken from its write. */
    StdoutWatch watch = stdout_watch_start();
    while (pthread_tryjoin_np(worker->handle, nullptr) == EBUSY) {
        if (!stdout_stopped_waiting.load() && stdout_reader_stopped(&watch))
            stdout_stop_waiting();
        if (stdout_stopped_waiting.load())
            pthread_kill(worker->handle, WAKE_SIGNAL);
        usleep(LOOK_US);
    }
    worker->started = false;
    /* The teardown's lines follow, which must not wait forever either: they wait for room while the
     * reader takes anything. */
    watch = stdout_watch_start();
    while (!stdout_stopped_waiting.load() && !stdout_takes_more(static_cast<int>(LOOK_US / 1000))) {
        if (stdout_reader_stopped(&watch))
            stdout_stop_waiting();
    }
}

void wait_out_get(int64_t get_start_us, int32_t wait_ms)
{
    const int64_t bound_us = int64_t{wait_ms < 0 ? UNBOUNDED_GET_RETRY_MS : wait_ms} * 1000;
    int64_t left_us;

    while (!quit_flag.load() && (left_us = get_start_us + bound_us - get_now_us()) > 0)
        usleep(static_cast<useconds_t>(left_us < LOOK_US ? left_us : LOOK_US));
}

int finish_output(int exit_status)
{
    errno = 0;
    const bool flushed = fflush(stdout) == 0;
    const bool lost = !flushed || ferror(stdout);
    if (lost)
        fprintf(stderr, "standard output: %s\n", !flushed && errno != 0 ? strerror(errno) : "lines were lost");
    if (stdout_stopped_waiting.load())
        fcntl(STDOUT_FILENO, F_SETFL, stdout_flags_before.load());
    return lost && exit_status == EXIT_STATUS_OK ? EXIT_STATUS_FAILED : exit_status;
}

void print_banner(const char *name)
{
    printf("========%s========\n", name);
    /* A worker's thread takes its banner's name, the one its log lines carry: top -H, a debugger and
     * the platform's timeline show it so. The system keeps 15 characters of it; the main thread keeps
     * the program's name. */
    if (gettid() != getpid()) {
        char thread_name[16];
        snprintf(thread_name, sizeof thread_name, "%s", name);
        pthread_setname_np(pthread_self(), thread_name);
    }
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
