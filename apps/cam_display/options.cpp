/*
 * cam_display: option parsing with getopt.
 */
#include "options.h"

#include "demo_common.h"

#include <getopt.h>

OptionsOutcome parse_options(int argc, char *argv[], DisplayOptions *options)
{
    int opt;

    options->width = 1024;
    options->height = 600;
    options->cam_idx = 0;
    options->vo_layer = 0;
    options->vo_dev = 0;

    /* 0 rather than 1: glibc also forgets where it stood inside a group of letters such as -wI. */
    optind = 0;
    optopt = 0;
    while ((opt = getopt(argc, argv, "?::w:h:I:l:d:")) != -1) {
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
        case 'l':
            options->vo_layer = option_value(optarg);
            break;
        case 'd':
            options->vo_dev = option_value(optarg);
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
