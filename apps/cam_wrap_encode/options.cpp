/*
 * cam_wrap_encode: option parsing with getopt_long.
 */
#include "options.h"

#include "demo_common.h"

#include <getopt.h>

static const char SHORT_OPTIONS[] = "?::d:n:w:h:W:H:c:I:o:r:L:";

static const struct option LONG_OPTIONS[] = {
    {"aiq", optional_argument, nullptr, 'a'},
    {"pixel_format", optional_argument, nullptr, 'f'},
    {"device_name", required_argument, nullptr, 'd'},
    {"camera_num", required_argument, nullptr, 'n'},
    {"width", required_argument, nullptr, 'w'},
    {"height", required_argument, nullptr, 'h'},
    {"maxWidth", required_argument, nullptr, 'W'},
    {"maxHeight", required_argument, nullptr, 'H'},
    {"wrap", required_argument, nullptr, 'r'},
    {"wrap_line", required_argument, nullptr, 'L'},
    {"codec", required_argument, nullptr, 'C'},
    {"de_breath", required_argument, nullptr, 'D'},
    {"loop_count", required_argument, nullptr, 'l'},
    {"output_path", required_argument, nullptr, 'o'},
    {"camid", required_argument, nullptr, 'I'},
    {"help", optional_argument, nullptr, '?'},
    {nullptr, 0, nullptr, 0},
};

/* Whether getopt_long's '?' answers -? or --help, rather than an unknown, ambiguous or valueless
 * option: --help is the one entry of the table that returns '?', and -? is answered with optopt 0
 * (the errors of a short option set it to that option; those of a long one leave no entry index).
 * That -? leaves optopt as it is (0, set before parsing) relies on glibc, where POSIX leaves it
 * unspecified; the argument's own "-?" makes sure it was not a long option's error. */
static bool help_asked(char *argv[], int long_index)
{
    if (long_index >= 0)
        return LONG_OPTIONS[long_index].val == '?';
    return optopt == 0 && argv[optind - 1][0] == '-' && argv[optind - 1][1] == '?';
}

OptionsOutcome parse_options(int argc, char *argv[], WrapEncodeOptions *options)
{
    int long_index;
    int opt;

    options->width = 1920;
    options->height = 1080;
    options->sensor_max_width = 2560;
    options->sensor_max_height = 1440;
    options->codec_type = CODEC_H265;
    options->de_breath = 0;
    options->frame_count = -1;
    options->output = 0;
    options->cam_idx = 0;
    options->wrap_enable = 1;
    options->wrap_line = 0;

    /* 0 rather than 1: glibc also forgets where it stood inside a group of letters such as -wI. */
    optind = 0;
    optopt = 0;
    /* The entry index is asked for only to tell --help from a long option that is not in the table. */
    while ((long_index = -1, opt = getopt_long(argc, argv, SHORT_OPTIONS, LONG_OPTIONS, &long_index)) != -1) {
        switch (opt) {
        case 'w':
            options->width = option_value(optarg);
            break;
        case 'h':
            options->height = option_value(optarg);
            break;
        case 'W':
            options->sensor_max_width = option_value(optarg);
            break;
        case 'H':
            options->sensor_max_height = option_value(optarg);
            break;
        case 'r':
            options->wrap_enable = option_value(optarg);
            break;
        case 'L':
            options->wrap_line = static_cast<uint32_t>(option_value(optarg));
            break;
        case 'C':
            options->codec_type = option_value(optarg);
            break;
        case 'D':
            options->de_breath = option_value(optarg);
            break;
        case 'l':
            options->frame_count = option_value(optarg);
            break;
        case 'o':
            options->output = option_value(optarg);
            break;
        case 'I':
            options->cam_idx = option_value(optarg);
            break;
        case '?':
            return help_asked(argv, long_index) ? OPTIONS_HELP : OPTIONS_USAGE;
        default:
            return OPTIONS_USAGE;
        }
    }
    return OPTIONS_READ;
}
