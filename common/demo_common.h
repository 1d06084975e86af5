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

/* One platform log line, tagged with the name and source line of the function that writes it. */
#define DEMO_LOG(level, format, ...) \
    QM_LOG((level), DEMO_LOG_TAG, (format), __func__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

/* A place in a program: a function's name and a line of it. A shared step that logs takes the place
 * it was called from as its first argument, HERE, and writes its lines there, so that each points
 * at the line of the program that a reader should open. */
typedef struct LogSite {
    const char *function;
    int32_t line;
} LogSite;

#define HERE (LogSite{__func__, __LINE__})

/* One platform log line at a place given: the one way to log anywhere but here. */
#define DEMO_LOG_AT(site, level, format, ...) \
    QM_LOG((level), DEMO_LOG_TAG, (format), (site).function, (site).line __VA_OPT__(, ) __VA_ARGS__)

/* ---- Run control ---- */

/* Exit statuses of every program. */
enum {
    EXIT_STATUS_OK = 0,     /* the run ended in order, or the usage text was asked for */
    EXIT_STATUS_FAILED = 1, /* the platform did not start, a bind or a file failed, or the run status is not 0 */
    EXIT_STATUS_USAGE = 2,  /* a command line the program cannot read */
};

/* Opens descriptors 0, 1 and 2 on /dev/null where the caller closed them, so that no file of the
 * program or of the platform lands on one and receives console lines, then makes standard output
 * line-buffered whatever it is connected to, in a buffer that needs no allocation. The first step of
 * every main, before anything is printed or opened. */
void open_standard_streams(void);

/* Set once, by the signal handler or by a worker whose frame budget is used up; never reset. */
extern std::atomic<bool> quit_flag;
static_assert(std::atomic<bool>::is_always_lock_free, "quit_flag is written from a signal handler");

/* Writes "signal N\n" to standard error with one write, then sets quit_flag. */
void sigint_handler(int signo);

/* sigint_handler for SIGINT, and for SIGTERM and SIGHUP, which service managers, `timeout` and a
 * closing terminal send: each only asks the run to end, so the pipeline is always taken down. */
void install_signal_handlers(void);

/* A step of the run that failed while the run went on (a set-up step, the worker's start, a write of
 * its stream file, the platform's shut-down): the run then ends with EXIT_STATUS_FAILED whatever its
 * exit report says. The first step noted, with the function it failed in, is what the last line on
 * standard error names where that status is not the one the run's own status gives (finish_output).
 * A platform call with its status: */
void note_failed_call(LogSite site, const char *call, int32_t status);
/* Any other step, with the reason it failed: */
void note_failed_step(LogSite site, const char *step, const char *reason);

/* The exit status of a run that reached its exit report: 0 for run status 0 where no step failed,
 * else 1. */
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
    char cause[128]; /* why it could not start, for the line after the one that says so */
} WorkerThread;

/* Starts entry(arg) with default attributes; returns pthread_create's result. A thread that cannot
 * start is the run's failed step at site, and its cause (the error's text, and memory where its stack
 * did not fit) is left in worker->cause. */
int worker_start(LogSite site, WorkerThread *worker, void *(*entry)(void *), void *arg);

/* The program's own output file (cam_scale_encode's -o), watched as standard output is while the
 * worker is joined; called before the worker starts. The watch ends before the file is closed
 * (stream_loop_close does so), and at the join. */
void watch_output_file(FILE *file);
void unwatch_output_file(void);

/* Whether the output file stopped being waited for (see worker_join): its writes then fail at once. */
bool output_file_given_up(void);

/* Joins the worker if it was started; a worker that never started is not joined. Should standard
 * output, or the watched output file, take nothing at all for two seconds meanwhile (a pipe or FIFO
 * that nobody reads, a terminal paused with Ctrl-S; a reader that takes a few bytes at a time is
 * waited for), its writes fail from then on instead of waiting, and the worker is woken from the
 * write it waits in, so that the run still ends; a second signal gives a stalled output up at once.
 * The same holds for the teardown's lines after the join. */
void worker_join(WorkerThread *worker);

/* After a failed step of a worker's pass, where the loop would otherwise try again at once: waits
 * until wait_ms after get_start_us, the start of the pass's get (a get without bound, -1, counts as
 * one of a second), or until quit_flag is set. */
void wait_out_get(int64_t get_start_us, int32_t wait_ms);

/* The last step of every main: flushes standard output and returns exit_status, or
 * EXIT_STATUS_FAILED in place of EXIT_STATUS_OK where a line could not be written (a full disk, a
 * reader that stalled), which one line on standard error tells. Where the status returned is not the
 * one the run's own status gives (exit_status_of_run, exit_status_of_stop), because a step failed, the
 * last line on standard error says so: "exit status 1: QM_MPI_VO_BindLayer failed (a00f8003) in
 * vo_init". A stop signal from then on ends the process at once with the status returned, adding no
 * line. */
int finish_output(int exit_status);

/* "========NAME========\n" on standard output: a worker's or a set-up stage's banner. A worker's
 * thread is named NAME as well. */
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
typedef struct ViChannelValues {
    int32_t pixel_format;   /* record offset 32 */
    int32_t src_frame_rate; /* offset 36 */
    int32_t dst_frame_rate; /* offset 40 */
    int32_t buffer_count;   /* offset 48 */
    int32_t depth;          /* offset 60 */
    int32_t max_width;      /* offset 100 */
    int32_t max_height;     /* offset 104 */
} ViChannelValues;

/* Camera device 0 configured, enabled and bound to its pipe: 0, or -1 after the first failure. */
int32_t vi_dev_init(void);

/* Clears attr and fills it with the program's words and the picture size. */
void vi_chn_fill_attr(CameraChannelAttr *attr, const ViChannelValues *values, int32_t width, int32_t height);

/* Camera channel cam_idx of device 0 given its attributes and enabled: the OR of both statuses. */
int32_t vi_chn_init(const ViChannelValues *values, int32_t cam_idx, int32_t width, int32_t height);

/* Teardown: disable the channel, later the device; each logs its status whatever it is, at site. */
int32_t vi_chn_deinit(LogSite site, int32_t cam_idx);
int32_t vi_dev_deinit(LogSite site);

/* ---- Encoder channel ---- */

/* A program's words of the encoder channel record (the codec and picture size come from its options). */
typedef struct VencChannelValues {
    int32_t max_width;         /* offset 4; 0: no maximum */
    int32_t max_height;        /* offset 8 */
    int32_t codec_profile;     /* offset 24 */
    int32_t stream_depth;      /* offset 48 */
    int32_t wrap_input;        /* offset 128 */
    bool buffer_from_max_size; /* offset 20 from the maximum size, else from the picture size */
    bool halve_signed;         /* offset 20 halves width * height * 3 as a signed number */
} VencChannelValues;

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

/* Clears attr and fills it with the codec, the program's words and the picture size. */
void venc_fill_attr(EncoderChannelAttr *attr, const VencChannelValues *values, int32_t codec_type, int32_t width,
                    int32_t height);

/* Encoder channel 0 created with attr, filled first, then receiving recv_frames frames (-1: no
 * limit), the second step made whatever the first returned: 0, or the status of the first that
 * failed (each failure noted as the run's failed step). */
int32_t test_venc_init(const VencChannelValues *values, EncoderChannelAttr *attr, int32_t codec_type, int32_t width,
                       int32_t height, int32_t recv_frames);

/* Teardown of encoder channel 0: stop receiving, then destroy. Returns the stop's status when it
 * failed (nothing else is then done), else 0; a failed destruction is logged at site. */
int32_t venc_deinit(LogSite site);

/* ---- Encoder stream loop ---- */

/* How a program drains encoder channel 0: fixed for the program. */
typedef struct StreamLoopBehaviour {
    int32_t wait_ms;        /* wait bound of each get; -1: none */
    bool use_printf;        /* per-frame lines and messages with printf instead of QM_LOG */
    bool report_failed_get; /* a failed get writes a line with its status */
} StreamLoopBehaviour;

/* One worker's stream loop: where the streams go, and what has come so far. */
typedef struct StreamLoop {
    const StreamLoopBehaviour *behaviour;
    EncoderStream *stream;       /* main's record with its pack set, or own_stream */
    FILE *output;                /* stream file written pack by pack, or null */
    const char *output_path;     /* its name, for the message of a failed write */
    const int32_t *write_switch; /* when not null, packs are written only while *write_switch != 0 */
    EncoderStream own_stream;
    EncoderPack *own_pack; /* allocated by stream_loop_open where the worker has no stream record */
    int32_t loop_count;    /* streams obtained */
    int64_t get_start_us;  /* when the latest get began */
    off_t good_bytes;      /* bytes of the whole packs in the output file */
    bool in_order;         /* false once it could not do its work: no pack record, or a pack
                              that could not be written */
} StreamLoop;

/* Gets loop ready for its first pass. With a null stream it allocates a pack record of its own; when
 * that fails it writes a line at site, notes the failed step, sets quit_flag and returns false
 * (stream_loop_close is still due). */
bool stream_loop_open(LogSite site, StreamLoop *loop, const StreamLoopBehaviour *behaviour, EncoderStream *stream,
                      FILE *output, const char *output_path, const int32_t *write_switch);

/* The frame step of a pass: one encoded stream taken, written to the output, logged and given back,
 * and counted; its lines at site. Returns false when the get or the release failed (a failed get costs
 * the pass, a failed release still counts the frame). A pack that cannot be written in full is
 * reported once, cut from the file, noted as the run's failed step, and sets quit_flag. */
bool stream_loop_take_frame(LogSite site, StreamLoop *loop);

/* Frees the loop's own pack record and, with close_output, ends the output file's watch and closes
 * it. Returns false when the loop could not do its work. */
bool stream_loop_close(StreamLoop *loop, bool close_output);

/* More frames than the budget, compared unsigned: -1, like every negative budget, never ends the run. */
bool frame_count_exceeds(int32_t loop_count, int32_t budget);

#endif
