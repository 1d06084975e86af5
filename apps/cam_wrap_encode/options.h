/*
 * cam_wrap_encode: the command line, short and long options. The parsing prints nothing and ends
 * nothing, so that main decides what to print and the fuzz harness can call it again and again in
 * one process.
 */
#ifndef CAM_WRAP_ENCODE_OPTIONS_H
#define CAM_WRAP_ENCODE_OPTIONS_H

#include "demo_common.h"

#include <cstdint>

typedef struct WrapEncodeOptions {
    int32_t width;             /* -w / --width */
    int32_t height;            /* -h / --height */
    int32_t sensor_max_width;  /* -W / --maxWidth */
    int32_t sensor_max_height; /* -H / --maxHeight */
    int32_t codec_type;        /* --codec, passed on unchanged */
    int32_t de_breath;         /* --de_breath */
    int32_t frame_count;       /* --loop_count; -1: no limit */
    int32_t output;            /* -o / --output_path */
    int32_t cam_idx;           /* -I / --camid */
    int32_t wrap_enable;       /* -r / --wrap */
    uint32_t wrap_line;        /* -L / --wrap_line */
} WrapEncodeOptions;

/* Fills options with the defaults, then with the command line; getopt starts afresh on every call. */
OptionsOutcome parse_options(int argc, char *argv[], WrapEncodeOptions *options);

#endif
