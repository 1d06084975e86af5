/*
 * demo_common: what the five camera demos share. The platform's call conventions as the programs
 * use them, run control (stop flag, signal handler, clock, worker thread, exit statuses), the camera
 * input bring-up and teardown, the encoder channel set-up and the encoder stream loop. It knows no
 * program: each passes in its own record words and behaviour.
 */
#ifndef DEMO_COMMON_H
#define DEMO_COMMON_H

#include <kestrum/kestrum.h>

#include <pthread.h>
#include <unistd.h>
#include <atomic>
#include <cstdint>
#include <cstdio>

/* ---- Log ---- */

/* The tag of every log line the programs write. */
#define DEMO_LOG_TAG 0x1A1A1A00u

enum {
    LOG_LEVEL_ERROR = 2, /* failures, and main's lines */
    LOG_LEVEL_DEBUG = 5, /* per-frame and diagnostic lines */
};

/* One platform log line, tagged with the calling function's name and source line. */
#define DEMO_LOG(level, format, ...) \
    QM_LOG((level), DEMO_LOG_TAG, (format), __func__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

/* The same, in the name of another function (a helper that writes its caller's lines). */
#define DEMO_LOG_AS(function, level, format, ...) \
    QM_LOG((level), DEMO_LOG_TAG, (format), (function), __LINE__ __VA_OPT__(, ) __VA_ARGS__)

/* Where a shared step was called from: its log lines carry the caller's name and line, so that each
 * points at the line of the program that a reader should open. The shared steps that log are macros
 * of their documented names that pass LOG_SITE on. */
typedef struct LogSite {
    const char *function;
    int32_t line;
} LogSite;

#define LOG_SITE (LogSite{__func__, __LINE__})

#define DEMO_LOG_AT(site, level, format, ...) \
    QM_LOG((level), DEMO_LOG_TAG, (format), (site).function, (site).line __VA_OPT__(, ) __VA_ARGS__)

/* ---- Run control ---- */

/* Exit statuses of every program. */
enum {
    EXIT_STATUS_OK = 0,     /* the run ended in order, or the usage text was asked for */
    EXIT_STATUS_FAILED = 1, /* the platform did not start, a bind or a file failed, or the run status is not 0 */
    EXIT_STATUS_USAGE = 2,  /* a command line the program cannot read */
};

/* The first step of every main, before anything is printed or opened: descriptors 0, 1 and 2 are
 * opened on /dev/null where the caller closed them, so that no file of the program or of the
 * platform lands on one and receives console lines; standard output is line-buffered, so that a pipe
 * or a file shows every line as it is written; and a file-size limit makes a write fail (EFBIG)
 * instead of killing the process by SIGXFSZ halfway through a frame. */
void process_init(void);

/* Set once, by the signal handler or by a worker whose frame budget is used up; never reset. */
extern std::atomic<bool> quit_flag;
static_assert(std::atomic<bool>::is_always_lock_free, "quit_flag is written from a signal handler");

/* Writes "signal N\n" to standard error with one write, then sets quit_flag. */
void sigint_handler(int signo);

/* sigint_handler for SIGINT, and for SIGTERM and SIGHUP, which service managers, `timeout` and a
 * closing terminal send: each only asks the run to end, so the pipeline is always taken down. */
void install_signal_handlers(void);

/* The exit status of a run that reached its exit report: 0 for run status 0, else 1. */
int exit_status_of_run(int32_t run_status);

/* The exit status of a failed stop of the encoder's frame reception: its status's low eight bits,
 * or 1 where those are 0, so that the failure never reads as success. */
int exit_status_of_stop(int32_t stop_status);

/* Microseconds of CLOCK_MONOTONIC; 0 when the clock cannot be read. */
int64_t get_now_us(void);

/* Looks at quit_flag, and while it is clear sleeps poll_us and looks again. */
void wait_for_quit(useconds_t poll_us);

/* The one worker thread of a program. */
typedef struct WorkerThread {
    pthread_t handle;
    bool started;
} WorkerThread;

/* Starts entry(arg) with default attributes; returns pthread_create's result. */
int worker_start(WorkerThread *worker, void *(*entry)(void *), void *arg);

/* Joins the worker if it was started; a worker that never started is not joined. Should standard
 * output take nothing more for two seconds meanwhile (a pipe that nobody reads), its writes fail from
 * then on instead of waiting, and the worker is woken from the write it waits in, so that the run
 * still ends; the same holds for the teardown's lines after the join. */
void worker_join(WorkerThread *worker);

/* After a failed step of a worker's pass: waits until wait_ms after get_start_us, the start of the
 * pass's get (a get without bound, -1, counts as one of a second), or until quit_flag is set; so that
 * a get that fails at once is not tried again at once. */
void wait_out_get(int64_t get_start_us, int32_t wait_ms);

/* The last step of every main: flushes standard output and returns exit_status, or
 * EXIT_STATUS_FAILED in place of EXIT_STATUS_OK where a line could not be written (a full disk, a
 * reader that stalled), which one line on standard error tells. */
int finish_output(int exit_status);

/* "========NAME========\n" on standard output: a worker's or a set-up stage's banner. */
void print_banner(const char *name);

/* What a program's option parsing found; the parsing prints nothing and ends nothing, so that main
 * decides what to print and the fuzz harnesses can call it again and again in one process. */
typedef enum OptionsOutcome {
    OPTIONS_READ,          /* every option handled: the settings are complete */
    OPTIONS_HELP,          /* -? (or --help): the usage text was asked for */
    OPTIONS_USAGE,         /* an unknown option, an option without effect or a missing value: the usage
                              text, as an error */
    OPTIONS_INVALID_CODEC, /* an -e value outside the codec table; the options behind it are unread */
} OptionsOutcome;

/* A numeric option value as atoi reads it (leading blanks, an optional sign, decimal digits; 0 when
 * there are none), saturated to the 32-bit range instead of overflowing. */
int32_t option_value(const char *text);

/* ---- Camera input ---- */

/* A program's words of the camera channel record (the picture size comes from its options). */
typedef struct ViChannelProfile {
    int32_t pixel_format;             /* record offset 32 */
    int32_t src_frame_rate;           /* offset 36 */
    int32_t dst_frame_rate;           /* offset 40 */
    int32_t buffer_count;             /* offset 48 */
    int32_t depth;                    /* offset 60 */
    int32_t max_width;                /* offset 100 */
    int32_t max_height;               /* offset 104 */
    void (*banner)(const char *step); /* how vi_chn_init announces itself; null: it does not */
} ViChannelProfile;

/* Camera device 0 configured, enabled and bound to its pipe: 0, or -1 after the first failure. */
int32_t vi_dev_init(void);

/* Clears attr and fills it with the profile's words and the picture size. */
void vi_chn_fill_attr(CameraChannelAttr *attr, const ViChannelProfile *profile, int32_t width, int32_t height);

/* Camera channel cam_idx of device 0 given its attributes and enabled: the OR of both statuses. */
int32_t vi_chn_init(const ViChannelProfile *profile, int32_t cam_idx, int32_t width, int32_t height);

/* Teardown: disable the channel, later the device; each logs its status whatever it is, in the name
 * and at the line of its caller. */
#define vi_chn_deinit(cam_idx) vi_chn_deinit_at(LOG_SITE, (cam_idx))
#define vi_dev_deinit() vi_dev_deinit_at(LOG_SITE)
int32_t vi_chn_deinit_at(LogSite site, int32_t cam_idx);
int32_t vi_dev_deinit_at(LogSite site);

/* ---- Encoder channel ---- */

/* A program's words of the encoder channel record (the codec and picture size come from its options). */
typedef struct VencChannelProfile {
    int32_t max_width;                /* offset 4; 0: no maximum */
    int32_t max_height;               /* offset 8 */
    int32_t profile;                  /* offset 24 */
    int32_t stream_depth;             /* offset 48 */
    int32_t wrap_input;               /* offset 128 */
    bool buffer_from_max_size;        /* offset 20 from the maximum size, else from the picture size */
    bool halve_signed;                /* offset 20 halves width * height * 3 as a signed number */
    void (*banner)(const char *step); /* how test_venc_init announces itself; null: it does not */
} VencChannelProfile;

/* Fixed words every program writes, also at each resolution change. */
enum {
    VENC_RC_MODE = 1,      /* offset 80 */
    VENC_GOP = 60,         /* offset 84 */
    VENC_BIT_RATE = 10240, /* offset 104 */
};

/* width * height * 3 / 2 for the record's buffer size, computed in unsigned 32-bit arithmetic so
 * that no product overflows a signed int; `halve_signed` halves the product as a signed number
 * (rounding toward zero), else as an unsigned one. */
int32_t venc_buffer_size(int32_t width, int32_t height, bool halve_signed);

/* Clears attr and fills it with the codec, the profile's words and the picture size. */
void venc_fill_attr(EncoderChannelAttr *attr, const VencChannelProfile *profile, int32_t codec_type, int32_t width,
                    int32_t height);

/* Encoder channel 0: banner, attr filled, created, before_receiving() when not null, then
 * receiving recv_frames frames (-1: no limit). Every step is made whatever the one before returned;
 * returns 0, or the status of the first that failed. */
int32_t test_venc_init(const VencChannelProfile *profile, EncoderChannelAttr *attr, int32_t codec_type, int32_t width,
                       int32_t height, int32_t recv_frames, int32_t (*before_receiving)(void));

/* Teardown of encoder channel 0: stop receiving, then destroy. Returns the stop's status when it
 * failed (nothing else is then done), else 0; a failed destruction is logged in the name and at the
 * line of the caller. */
#define venc_deinit() venc_deinit_at(LOG_SITE)
int32_t venc_deinit_at(LogSite site);

/* ---- Encoder stream loop ---- */

/* How a program drains encoder channel 0: fixed for the program. */
typedef struct StreamLoopBehaviour {
    int32_t wait_ms;              /* wait bound of each get */
    bool use_printf;              /* per-frame lines and messages with printf instead of QM_LOG */
    bool report_failed_get;       /* a failed get writes a line with its status */
    bool pause_then_leave;        /* budget used up: set quit_flag, pause, leave at the next look */
    bool budget_is_receive_count; /* the encoder was told to receive budget frames and gives no
                                     more: the loop leaves after the last of them, not one later */
    useconds_t pass_pause_us;     /* pause at the end of each pass */
} StreamLoopBehaviour;

/* What one run of the loop works with: set up by the worker from the program's settings. */
typedef struct StreamLoopWiring {
    const int32_t *frame_budget; /* compared unsigned with the frame count */
    EncoderStream *stream;       /* main's stream record with its pack set, or null: the loop
                                    allocates its own pack and frees it at its end */
    FILE *output;                /* stream file written pack by pack, or null */
    const char *output_path;     /* its name, for the message of a failed write */
    const int32_t *write_switch; /* when not null, packs are written only while *write_switch != 0 */
    bool close_output;           /* close the output file when the loop ends */
    /* Called after the frame step of every pass, with the frame count (resolution changes). */
    void (*after_frame_step)(void *context, int32_t loop_count);
    void *context;
} StreamLoopWiring;

/* The worker's loop, from its banner to its end: until quit_flag is set or more frames than the
 * budget were received. Its banner and lines carry the calling worker's name, its log lines the line
 * of the call. Returns false when it could not do its work: no pack record, or a pack that could not
 * be written or flushed in full (the run then ends). */
#define run_stream_loop(behaviour, wiring) run_stream_loop_at(LOG_SITE, (behaviour), (wiring))
bool run_stream_loop_at(LogSite site, const StreamLoopBehaviour *behaviour, const StreamLoopWiring *wiring);

#endif
