/*
 * Fuzz harness: the command line of cam_motion_detect.
 */
#include "fuzz_command_line.h"
#include "options.h"

#include <getopt.h>

// Runs the parser on the same input twice and aborts if the outcome, picture size or camera index
// differs. A fixed command line is parsed in between, after the first one's text has been
// overwritten, so that a parser still reading the old arguments is caught.
static bool same_options(const MotionDetectOptions &a, const MotionDetectOptions &b) {
    return a.width == b.width && a.height == b.height && a.cam_idx == b.cam_idx;
}

/* Whatever the input left behind, a plain command line reads as it always does. */
static void check_fresh_parse(void) {
    // Here -h takes a value, the height, and does not ask for help; the width is left out to check
    // its default of 1920.
    CommandLine line{"cam_motion_detect", "-I", "2", "-h", "480"};
    MotionDetectOptions options;

    FUZZ_CHECK(parse_options(line.argc(), line.argv(), &options) == OPTIONS_READ);
    FUZZ_CHECK(options.width == 1920 && options.height == 480 && options.cam_idx == 2);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    MotionDetectOptions first;
    MotionDetectOptions second;
    OptionsOutcome first_outcome;
    OptionsOutcome second_outcome;

    // Stops getopt printing a message for every bad option.
    opterr = 0;
    {
        CommandLine line("cam_motion_detect", data, size);
        first_outcome = parse_options(line.argc(), line.argv(), &first);
        line.blot();
        check_fresh_parse();
    }
    FUZZ_CHECK(first_outcome == OPTIONS_READ || first_outcome == OPTIONS_HELP || first_outcome == OPTIONS_USAGE);

    {
        CommandLine line("cam_motion_detect", data, size);
        second_outcome = parse_options(line.argc(), line.argv(), &second);
    }
    FUZZ_CHECK(second_outcome == first_outcome);
    FUZZ_CHECK(same_options(first, second));
    return 0;
}
