/*
 * cam_scale_encode: the command line. The parsing prints nothing and ends nothing, so that main
 * decides what to print and the fuzz harness can call it again and again in one process.
 */
#ifndef CAM_SCALE_ENCODE_OPTIONS_H
#define CAM_SCALE_ENCODE_OPTIONS_H

#include "demo_common.h"

#include <cstdint>

typedef struct ScaleEncodeOptions {
    int32_t codec_type;
    const char *codec_name;  /* as reported: "H264", "H265" or "MJPEG" */
    int32_t vi_width;        /* -W: capture size */
    int32_t vi_height;       /* -H */
    int32_t vpss_width;      /* -w: scaler and encoder size */
    int32_t vpss_height;     /* -h */
    int32_t frame_budget;    /* -c */
    int32_t cam_idx;         /* -I */
    const char *output_path; /* -o: the argument itself, or NULL */
} ScaleEncodeOptions;

/* Fills options with the defaults, then with the command line; getopt starts afresh on every call. */
OptionsOutcome parse_options(int argc, char *argv[], ScaleEncodeOptions *options);

#endif
