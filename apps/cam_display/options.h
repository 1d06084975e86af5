/*
 * cam_display: the command line. The parsing prints nothing and ends nothing, so that main decides
 * what to print and the fuzz harness can call it again and again in one process.
 */
#ifndef CAM_DISPLAY_OPTIONS_H
#define CAM_DISPLAY_OPTIONS_H

#include "demo_common.h"

#include <cstdint>

typedef struct DisplayOptions {
    int32_t width;
    int32_t height;
    int32_t cam_idx;
    int32_t vo_layer;
    int32_t vo_dev;
} DisplayOptions;

/* Fills options with the defaults, then with the command line; getopt starts afresh on every call. */
OptionsOutcome parse_options(int argc, char *argv[], DisplayOptions *options);

#endif
