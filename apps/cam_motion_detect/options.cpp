/*
 * cam_motion_detect: option parsing with getopt.
 */
#include "options.h"

#include "demo_common.h"

#include <getopt.h>

OptionsOutcome parse_options(int argc, char *argv[], MotionDetectOptions *options)
{
    int opt;

    options->width = 1920;
    options->height = 1080;
    options->cam_idx = 0;

    /* 0 rather than 1: glibc also forgets where it stood inside a group of letters such as -wI. */
    optind = 0;
    optopt = 0;
    while ((opt = getopt(argc, argv, "?::w:h:I:")) != -1) {
        switch (opt) {
        case 'w':
            options->width = option_value(optarg);
            break;
        case 'h':
            options->height = option_value(optarg);
            break;
        case 'I':
            options->cam_idx = option_value(optarg);
            break;
        case '?':
            /* An unknown option or a missing value sets optopt to its letter. glibc leaves optopt as it
             * is (0, set above) when it answers -? itself, where POSIX leaves it unspecified: this
             * relies on glibc. */
            return optopt == 0 ? OPTIONS_HELP : OPTIONS_USAGE;
        default:
            return OPTIONS_USAGE;
        }
    }
    return OPTIONS_READ;
}
