/*
 * cam_encode_resize: option parsing with getopt.
 */
#include "options.h"

#include "demo_common.h"

#include <getopt.h>
#include <cstring>

typedef struct CodecChoice {
    const char *option; /* the -e value */
    int32_t type;
    const char *printed;
} CodecChoice;

static const CodecChoice CODECS[] = {
    {"h264", CODEC_H264, "H264"},
    {"h265", CODEC_H265, "H265"},
    {"mjpeg", CODEC_MJPEG, "MJPEG"},
};

static const CodecChoice *find_codec(const char *option)
{
    for (const CodecChoice &codec : CODECS) {
        if (strcmp(codec.option, option) == 0)
            return &codec;
    }
    return nullptr;
}

OptionsOutcome parse_options(int argc, char *argv[], EncodeResizeOptions *options)
{
    const CodecChoice *codec;
    int opt;

    options->codec_type = CODECS[0].type;
    options->codec_name = CODECS[0].printed;
    options->width = 1920;
    options->height = 1080;
    options->cam_idx = 0;
    options->frame_budget = -1;

    /* 0 rather than 1: glibc also forgets where it stood inside a group of letters such as -wI. */
    optind = 0;
    optopt = 0;
    while ((opt = getopt(argc, argv, "?::w:h:c:I:e:")) != -1) {
        switch (opt) {
        case 'w':
            options->width = option_value(optarg);
            break;
        case 'h':
            options->height = option_value(optarg);
            break;
        case 'c':
            options->frame_budget = option_value(optarg);
            break;
        case 'I':
            options->cam_idx = option_value(optarg);
            break;
        case 'e':
            codec = find_codec(optarg);
            if (!codec)
                return OPTIONS_INVALID_CODEC;
            options->codec_type = codec->type;
            options->codec_name = codec->printed;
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
