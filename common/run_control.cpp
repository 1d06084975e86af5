#include "demo_common.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

std::atomic<bool> quit_flag{false};

namespace {

/* How long an output may take nothing at all before the run stops waiting for it, once it is ending. */
const int STDOUT_PATIENCE_MS = 2000;

/* How often a join looks whether the worker has ended, and a waited-out get whether the run ends. */
const useconds_t LOOK_US = 10000;

/* What a failed get without bound waits out: the second after which the platform's get without bound
 * gives up on a channel that delivers nothing. */
const int32_t UNBOUNDED_GET_RETRY_MS = 1000;

/* Sent to a worker that waits in a write to an output that takes no more. Its default is to be
 * ignored, so that nobody else's SIGURG ends the program; its handler does nothing: the write it
 * interrupts is restarted and then fails at once, since the output no longer waits. */
const int WAKE_SIGNAL = SIGURG;

/* An output that the run stops waiting for once it has taken nothing at all for STDOUT_PATIENCE_MS
 * while the run ends. */
typedef struct WatchedOutput {
    std::atomic<int> fd; /* -1: none */
    std::atomic<bool> stopped_waiting;
    std::atomic<int> flags_before; /* its file status flags before that */
    int64_t stalled_since_us;      /* main's own: since when it has taken nothing, or 0 */
    int held;                      /* main's own: what it held at the last look (see held_bytes) */
} WatchedOutput;
static_assert(std::atomic<int>::is_always_lock_free, "stdout_watch is used from a signal handler");

/* Standard output; its flag belongs to the open file, which others may share, and is put back at
 * exit. */
WatchedOutput stdout_watch = {{STDOUT_FILENO}, {false}, {0}, 0, -1};

/* The program's own output file. Main looks at its descriptor only under file_watch_lock, which the
 * worker takes to end the watch before it closes the file: the number is never another file's. */
WatchedOutput file_watch = {{-1}, {false}, {0}, 0, -1};
pthread_mutex_t file_watch_lock = PTHREAD_MUTEX_INITIALIZER;

/* Signals handled so far: a second one while the run ends gives a stalled output up at once. */
std::atomic<int> signals_handled{0};

/* The first step of the run that failed while the run went on; written once, by the thread that
 * noted it first, and read by main after the join. */
std::atomic<bool> failure_noted{false};
char failed_step[192];
const char *failed_function = "";

/* The exit status that the run's own status gives, once main knows it; -1 before. */
int own_exit_status = -1;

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

/* Whether a write to fd would be taken within timeout_ms: true also where it would fail at once (a
 * reader that has gone) or where poll cannot tell. Async-signal-safe. */
bool takes_more(int fd, int timeout_ms)
{
    struct pollfd out = {fd, POLLOUT, 0};
    return poll(&out, 1, timeout_ms) != 0;
}

/* Bytes that fd holds and its reader has not taken yet (a pipe's content, a terminal's or a socket's
 * output queue), or -1 where that cannot be told (a file, which never stalls). */
int held_bytes(int fd)
{
    struct stat st;
    int held = -1;
    if (fstat(fd, &st) != 0)
        return -1;
    const unsigned long request = S_ISFIFO(st.st_mode) ? FIONREAD : TIOCOUTQ;
    return ioctl(fd, request, &held) == 0 ? held : -1;
}

/* From now on a write that the output cannot take at once fails (and what it held is lost) instead
 * of waiting. Async-signal-safe. */
void stop_waiting(WatchedOutput *output)
{
    const int fd = output->fd.load();
    const int flags = fd < 0 ? -1 : fcntl(fd, F_GETFL);
    if (flags < 0 || (flags & O_NONBLOCK) != 0)
        return;
    if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0) {
        output->flags_before.store(flags);
        output->stopped_waiting.store(true);
    }
}

/* One look of the join at an output: given up once it has taken nothing at all for
 * STDOUT_PATIENCE_MS, or at once after a second signal. A slow reader frees a few bytes at a time,
 * which a waiting writer fills again before a look can find room; a change in what the output holds
 * shows that it is still read. */
void look_at(WatchedOutput *output)
{
    const int fd = output->fd.load();
    if (fd < 0 || output->stopped_waiting.load())
        return;
    const int held = held_bytes(fd);
    if (takes_more(fd, 0) || held != output->held) {
        output->held = held;
        output->stalled_since_us = 0;
    } else if (signals_handled.load() >= 2)
        stop_waiting(output);
    else if (output->stalled_since_us == 0)
        output->stalled_since_us = get_now_us();
    else if (get_now_us() - output->stalled_since_us >= int64_t{STDOUT_PATIENCE_MS} * 1000)
        stop_waiting(output);
}

/* Why a thread could not start: the error's text, and where its stack does not fit in memory (an
 * address-space or overcommit limit: pthread_create then says EAGAIN), that. */
void describe_thread_start_failure(int error, char *cause, size_t size)
{
    pthread_attr_t attr;
    size_t stack_size = 0;

    if (pthread_attr_init(&attr) == 0) {
        pthread_attr_getstacksize(&attr, &stack_size);
        pthread_attr_destroy(&attr);
    }
    bool memory = error == ENOMEM;
    if (error == EAGAIN && stack_size > 0) {
        void *stack = mmap(nullptr, stack_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if (stack == MAP_FAILED)
            memory = errno == ENOMEM;
        else
            munmap(stack, stack_size);
    }
    if (memory)
        snprintf(cause, size, "%s (not enough memory for a thread stack of %zu KiB)", strerror(error),
                 stack_size / 1024);
    else if (error == EAGAIN)
        /* The stack fits, yet the thread's own allocations or the limit of threads or processes
         * (ulimit -u, kernel.threads-max) may have failed it: the system does not say which. */
        snprintf(cause, size, "%s (not enough memory, or the limit of threads reached)", strerror(error));
    else
        snprintf(cause, size, "%s", strerror(error));
}

void wake_handler(int signo)
{
    (void)signo;
}

/* The status the process ends with, decided by finish_output before the run's last line. */
volatile sig_atomic_t final_exit_status = EXIT_STATUS_FAILED;

void end_at_once(int signo)
{
    (void)signo;
    _exit(final_exit_status);
}

/* Once the run's last line is due, a stop signal has nothing left to stop: it ends the process at
 * once, with the status already decided and no line after the last one. Only where the program's
 * handler is in place; a signal left at its default keeps it. */
void end_at_once_on_stop_signals(int exit_status)
{
    final_exit_status = exit_status;
    for (const int signo : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction current = {};
        if (sigaction(signo, nullptr, &current) == 0 && current.sa_handler == sigint_handler)
            signal(signo, end_at_once);
    }
}

}  // namespace

void open_standard_streams(void)
{
    /* Standard output's buffer in static storage: no allocation can fail it. */
    static char stdout_buffer[BUFSIZ];

    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            /* The lowest free descriptor is the closed one. Should even /dev/null not open, the next
             * descriptor closed stays closed: nothing better is left to do. */
            const int null_fd = open("/dev/null", O_RDWR);
            if (null_fd >= 0 && null_fd != fd)
                close(null_fd);
        }
    }
    if (setvbuf(stdout, stdout_buffer, _IOLBF, sizeof stdout_buffer) != 0)
        fprintf(stderr, "standard output: its buffer could not be set: %s\n", strerror(errno));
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
    signals_handled.fetch_add(1);
    /* A second signal while the run ends insists: a standard output that takes nothing more is no
     * longer waited for (the output file is given up by the join, which watches it). */
    if (quit_flag.exchange(true) && !takes_more(STDOUT_FILENO, 0))
        stop_waiting(&stdout_watch);
}

void install_signal_handlers(void)
{
    signal(SIGINT, sigint_handler);
    signal(SIGTERM, sigint_handler);
    signal(SIGHUP, sigint_handler);
    signal(WAKE_SIGNAL, wake_handler);
}

void note_failed_step(LogSite site, const char *step, const char *reason)
{
    if (failure_noted.exchange(true))
        return;
    snprintf(failed_step, sizeof failed_step, "%s failed (%s)", step, reason);
    failed_function = site.function;
}

void note_failed_call(LogSite site, const char *call, int32_t status)
{
    char hex[16];
    snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(status));
    note_failed_step(site, call, hex);
}

int exit_status_of_run(int32_t run_status)
{
    own_exit_status = run_status == 0 ? EXIT_STATUS_OK : EXIT_STATUS_FAILED;
    return failure_noted.load() ? EXIT_STATUS_FAILED : own_exit_status;
}

int exit_status_of_stop(int32_t stop_status)
{
    own_exit_status = static_cast<int>(static_cast<uint32_t>(stop_status) & 0xFFu);
    return own_exit_status != 0 ? own_exit_status : EXIT_STATUS_FAILED;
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

int worker_start(LogSite site, WorkerThread *worker, void *(*entry)(void *), void *arg)
{
    const int ret = pthread_create(&worker->handle, nullptr, entry, arg);
    worker->started = ret == 0;
    worker->cause[0] = '\0';
    if (ret != 0) {
        describe_thread_start_failure(ret, worker->cause, sizeof worker->cause);
        note_failed_step(site, "pthread_create", worker->cause);
    }
    return ret;
}

void watch_output_file(FILE *file)
{
    pthread_mutex_lock(&file_watch_lock);
    file_watch.stopped_waiting.store(false);
    file_watch.stalled_since_us = 0;
    file_watch.held = -1;
    file_watch.fd.store(fileno(file));
    pthread_mutex_unlock(&file_watch_lock);
}

void unwatch_output_file(void)
{
    pthread_mutex_lock(&file_watch_lock);
    file_watch.fd.store(-1);
    pthread_mutex_unlock(&file_watch_lock);
}

bool output_file_given_up(void)
{
    return file_watch.stopped_waiting.load();
}

void worker_join(WorkerThread *worker)
{
    if (worker->started) {
        /* A worker that waits in a write to an output that nobody reads would never end: once that
         * output has taken nothing at all for STDOUT_PATIENCE_MS, it stops waiting, and the worker is
         * woken from its write. */
        while (pthread_tryjoin_np(worker->handle, nullptr) == EBUSY) {
            look_at(&stdout_watch);
            pthread_mutex_lock(&file_watch_lock);
            look_at(&file_watch);
            pthread_mutex_unlock(&file_watch_lock);
            if (stdout_watch.stopped_waiting.load() || file_watch.stopped_waiting.load())
                pthread_kill(worker->handle, WAKE_SIGNAL);
            usleep(LOOK_US);
        }
        worker->started = false;
    }
    unwatch_output_file();
    /* The teardown's lines follow, which must not wait forever either: they wait for room while the
     * reader takes anything. */
    stdout_watch.stalled_since_us = 0;
    stdout_watch.held = held_bytes(STDOUT_FILENO);
    while (!stdout_watch.stopped_waiting.load() && !takes_more(STDOUT_FILENO, static_cast<int>(LOOK_US / 1000)))
        look_at(&stdout_watch);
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
    if (stdout_watch.stopped_waiting.load())
        fcntl(STDOUT_FILENO, F_SETFL, stdout_watch.flags_before.load());
    const int status = lost && exit_status == EXIT_STATUS_OK ? EXIT_STATUS_FAILED : exit_status;
    end_at_once_on_stop_signals(status);
    if (failure_noted.load() && own_exit_status >= 0 && status != own_exit_status)
        fprintf(stderr, "exit status %d: %s in %s\n", status, failed_step, failed_function);
    return status;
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
