/*
 * Fuzz harness: the command line of cam_display.
 */
#include "fuzz_command_line.h"
#include "options.h"

#include <getopt.h>

// Parses each input twice, from two separately built command lines, and aborts unless outcome and
// settings agree. Between the two, the first line is blotted and a fixed command line is parsed,
// so parser state that outlives a call shows up as a wrong result.
static bool same_options(const DisplayOptions &a, const DisplayOptions &b) {
    return a.width == b.width && a.height == b.height && a.cam_idx == b.cam_idx && a.vo_layer == b.vo_layer &&
           a.vo_dev == b.vo_dev;
}

/* Whatever the input left behind, a plain command line reads as it always does. */
static void check_fresh_parse(void) {
    CommandLine line{"cam_display", "-l", "1", "-d", "3"};
    DisplayOptions options;

    FUZZ_CHECK(parse_options(line.argc(), line.argv(), &options) == OPTIONS_READ);
    // None of these three is on the line above, so they must come out at their defaults, whatever
    // the input had set.
    FUZZ_CHECK(options.width == 1024 && options.height == 600 && options.cam_idx == 0);
    FUZZ_CHECK(options.vo_layer == 1 && options.vo_dev == 3);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    DisplayOptions first;
    DisplayOptions second;
    OptionsOutcome first_outcome;
    OptionsOutcome second_outcome;

    opterr = 0;
    {
        CommandLine line("cam_display", data, size);
        first_outcome = parse_options(line.argc(), line.argv(), &first);
        line.blot();
        check_fresh_parse();
    }
    FUZZ_CHECK(first_outcome == OPTIONS_READ || first_outcome == OPTIONS_HELP || first_outcome == OPTIONS_USAGE);

    {
        CommandLine line("cam_display", data, size);
        second_outcome = parse_options(line.argc(), line.argv(), &second);
    }
    FUZZ_CHECK(second_outcome == first_outcome);
    // Compared after help and usage outcomes too, so the settings must repeat even when parsing
    // stopped early.
    FUZZ_CHECK(same_options(first, second));
    return 0;
}
