/*
 * Fuzz harness: the command line of cam_encode_resize.
 */
#include "fuzz_command_line.h"
#include "options.h"

#include "demo_common.h"

#include <getopt.h>
#include <cstring>

// Checks that parsing a fuzzed command line is repeatable and keeps codec type and codec name in
// step. The input is parsed, its text blotted, a known command line parsed, and then the input
// parsed again from a new copy; both passes must give the same outcome and settings. Names are
// compared by their text, so equal strings at different addresses count as equal.
static bool same_options(const EncodeResizeOptions &a, const EncodeResizeOptions &b) {
    return a.codec_type == b.codec_type && strcmp(a.codec_name, b.codec_name) == 0 && a.width == b.width &&
           a.height == b.height && a.cam_idx == b.cam_idx && a.frame_budget == b.frame_budget;
}

/* Whatever the input left behind, a plain command line reads as it always does. */
static void check_fresh_parse(void) {
    CommandLine line{"cam_encode_resize", "-w", "640", "-e", "mjpeg"};
    EncodeResizeOptions options;

    FUZZ_CHECK(parse_options(line.argc(), line.argv(), &options) == OPTIONS_READ);
    FUZZ_CHECK(options.width == 640 && options.height == 1080 && options.cam_idx == 0);
    // The codec is given in lower case but must be reported as "MJPEG"; with no frame count on the
    // line, the budget stays at -1.
    FUZZ_CHECK(options.frame_budget == -1 && options.codec_type == CODEC_MJPEG);
    FUZZ_CHECK(strcmp(options.codec_name, "MJPEG") == 0);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    EncodeResizeOptions first;
    EncodeResizeOptions second;
    OptionsOutcome first_outcome;
    OptionsOutcome second_outcome;

    opterr = 0;
    {
        CommandLine line("cam_encode_resize", data, size);
        first_outcome = parse_options(line.argc(), line.argv(), &first);
        line.blot();
        check_fresh_parse();
    }
    FUZZ_CHECK(first_outcome == OPTIONS_READ || first_outcome == OPTIONS_HELP || first_outcome == OPTIONS_USAGE ||
               first_outcome == OPTIONS_INVALID_CODEC);
    // Holds for every outcome: even after OPTIONS_INVALID_CODEC the type and name must still be a
    // matching pair.
    FUZZ_CHECK(codec_name_fits(first.codec_type, first.codec_name));

    {
        CommandLine line("cam_encode_resize", data, size);
        second_outcome = parse_options(line.argc(), line.argv(), &second);
    }
    FUZZ_CHECK(second_outcome == first_outcome);
    FUZZ_CHECK(same_options(first, second));
    return 0;
}
