/*
 * cam_motion_detect: the command line. The parsing prints nothing and ends nothing, so that main
 * decides what to print and the fuzz harness can call it again and again in one process.
 */
#ifndef CAM_MOTION_DETECT_OPTIONS_H
#define CAM_MOTION_DETECT_OPTIONS_H

#include "demo_common.h"

#include <cstdint>

typedef struct MotionDetectOptions {
    int32_t width;
    int32_t height;
    int32_t cam_idx;
} MotionDetectOptions;

/* Fills options with the defaults, then with the command line; getopt starts afresh on every call. */
OptionsOutcome parse_options(int argc, char *argv[], MotionDetectOptions *options);

#endif
