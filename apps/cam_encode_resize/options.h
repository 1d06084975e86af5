/*
 * cam_encode_resize: the command line. The parsing prints nothing and ends nothing, so that main
 * decides what to print and the fuzz harness can call it again and again in one process.
 */
#ifndef CAM_ENCODE_RESIZE_OPTIONS_H
#define CAM_ENCODE_RESIZE_OPTIONS_H

#include "demo_common.h"

#include <cstdint>

typedef struct EncodeResizeOptions {
    int32_t codec_type;
    const char *codec_name; /* as reported: "H264", "H265" or "MJPEG" */
    int32_t width;
    int32_t height;
    int32_t cam_idx;
    int32_t frame_budget;
} EncodeResizeOptions;

/* Fills options with the defaults, then with the command line; getopt starts afresh on every call. */
OptionsOutcome parse_options(int argc, char *argv[], EncodeResizeOptions *options);

#endif
