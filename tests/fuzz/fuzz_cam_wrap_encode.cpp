/*
 * Fuzz harness: the command line of cam_wrap_encode, short and long options.
 */
#include "fuzz_command_line.h"
#include "options.h"

#include <getopt.h>
#include <cstring>

// Parses each input twice with a fixed command line in between, and aborts unless both passes give
// the same outcome and identical option structures. The comparison is bytewise, so it covers every
// field and any padding, and relies on the caller zeroing both structures before parsing.
static bool same_options(const WrapEncodeOptions &a, const WrapEncodeOptions &b) {
    return memcmp(&a, &b, sizeof(a)) == 0;
}

/* Whatever the input left behind, a plain command line reads as it always does. */
static void check_fresh_parse(void) {
    // Mixes the forms getopt_long accepts: a shortened long name with its value after "=", a short
    // option, and a long option with its value as the next argument.
    CommandLine line{"cam_wrap_encode", "--wid=640", "-L", "720", "--loop_count", "5"};
    WrapEncodeOptions options;

    FUZZ_CHECK(parse_options(line.argc(), line.argv(), &options) == OPTIONS_READ);
    FUZZ_CHECK(options.width == 640 && options.height == 1080 && options.wrap_line == 720);
    FUZZ_CHECK(options.frame_count == 5 && options.wrap_enable == 1 && options.output == 0);
    FUZZ_CHECK(options.sensor_max_width == 2560 && options.sensor_max_height == 1440);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    WrapEncodeOptions first;
    WrapEncodeOptions second;
    OptionsOutcome first_outcome;
    OptionsOutcome second_outcome;

    // Without this, bytes the parser never writes could differ between the two structures and fail
    // the comparison with no parsing difference behind it.
    memset(&first, 0, sizeof(first));
    memset(&second, 0, sizeof(second));
    opterr = 0;
    {
        CommandLine line("cam_wrap_encode", data, size);
        first_outcome = parse_options(line.argc(), line.argv(), &first);
        // Must come while `line` is alive and before the fresh parse, which would then trip over a
        // leftover pointer into this text.
        line.blot();
        check_fresh_parse();
    }
    FUZZ_CHECK(first_outcome == OPTIONS_READ || first_outcome == OPTIONS_HELP || first_outcome == OPTIONS_USAGE);

    {
        CommandLine line("cam_wrap_encode", data, size);
        second_outcome = parse_options(line.argc(), line.argv(), &second);
    }
    FUZZ_CHECK(second_outcome == first_outcome);
    FUZZ_CHECK(same_options(first, second));
    return 0;
}
