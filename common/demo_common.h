/*
 * demo_common: what the five camera demos share. The platform's call conventions as the programs
 * use them, run control (stop flag, SIGINT handler, clock, worker thread), and the camera input
 * bring-up and teardown.
 */
#ifndef DEMO_COMMON_H
#define DEMO_COMMON_H

#include <kestrum/kestrum.h>

#include <atomic>
#include <pthread.h>
#include <stdint.h>
#include <unistd.h>

/* ---- Log ---- */

enum {
    LOG_LEVEL_ERROR = 2, /* failures, and main's lines */
    LOG_LEVEL_DEBUG = 5, /* per-frame and diagnostic lines */
};

/* One platform log line, tagged with the calling function's name and source line. */
#define DEMO_LOG(level, format, ...) \
    QM_LOG((level), DEMO_LOG_TAG, (format), __func__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

/* The same, in the name of another function (for shared code that writes a program's lines). */
#define DEMO_LOG_AS(function, level, format, ...) \
    QM_LOG((level), DEMO_LOG_TAG, (format), (function), __LINE__ __VA_OPT__(, ) __VA_ARGS__)

/* ---- Run control ---- */

/* Set once, by the SIGINT handler or by a worker whose frame budget is used up; never reset. */
extern std::atomic<bool> quit_flag;
static_assert(std::atomic<bool>::is_always_lock_free, "quit_flag is written from a signal handler");

/* Writes "signal N\n" to standard error with one write, then sets quit_flag. */
void sigint_handler(int signo);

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

/* Joins the worker if it was started; a worker that never started is not joined. */
void worker_join(WorkerThread *worker);

/* "========NAME========\n" on standard output: a worker's or a set-up stage's banner. */
void print_banner(const char *name);

/* The wide banner of the scaled encoder demo: 32 '=', the name, 34 '='. */
void print_wide_banner(const char *name);

/* A numeric option value as atoi reads it (leading blanks, an optional sign, decimal digits; 0 when
 * there are none), saturated to the 32-bit range instead of overflowing. */
int32_t option_value(const char *text);

/* ---- Camera input ---- */

/* The words of the camera channel record that differ between the programs. */
typedef struct ViChannelProfile {
    int32_t pixel_format;   /* record offset 32 */
    int32_t src_frame_rate; /* offset 36 */
    int32_t dst_frame_rate; /* offset 40 */
    int32_t buffer_count;   /* offset 48 */
    int32_t depth;          /* offset 60 */
    int32_t max_width;      /* offset 100 */
    int32_t max_height;     /* offset 104 */
    bool banner;            /* vi_chn_init announces itself with the wide banner */
} ViChannelProfile;

extern const ViChannelProfile VI_PROFILE_ENCODE_RESIZE;
extern const ViChannelProfile VI_PROFILE_SCALE_ENCODE;
extern const ViChannelProfile VI_PROFILE_WRAP_ENCODE;
extern const ViChannelProfile VI_PROFILE_DISPLAY;
extern const ViChannelProfile VI_PROFILE_MOTION_DETECT;

/* Camera device 0 configured, enabled and bound to its pipe: 0, or -1 after the first failure. */
int32_t vi_dev_init(void);

/* Clears attr and fills it with the profile's words and the picture size. */
void vi_chn_fill_attr(CameraChannelAttr *attr, const ViChannelProfile *profile, int32_t width, int32_t height);

/* Camera channel cam_idx of device 0 given its attributes and enabled: the OR of both statuses. */
int32_t vi_chn_init(const ViChannelProfile *profile, int32_t cam_idx, int32_t width, int32_t height);

/* Teardown: disable the channel, later the device; each logs its status whatever it is. */
int32_t vi_chn_deinit(int32_t cam_idx);
int32_t vi_dev_deinit(void);

#endif
