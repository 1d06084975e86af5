/*
 * Fuzz harness: the command line of cam_scale_encode.
 */
#include "fuzz_command_line.h"
#include "options.h"

#include "demo_common.h"

#include <getopt.h>
#include <cstring>
#include <string>

/* The settings with the output path's text in place of the pointer, comparable after the command
 * line is gone. */
typedef struct ParsedOptions {
    OptionsOutcome outcome;
    ScaleEncodeOptions options;
    bool has_output_path;
    std::string output_path;
} ParsedOptions;

static bool same_options(const ParsedOptions &a, const ParsedOptions &b) {
    return a.outcome == b.outcome && a.options.codec_type == b.options.codec_type &&
           strcmp(a.options.codec_name, b.options.codec_name) == 0 && a.options.vi_width == b.options.vi_width &&
           a.options.vi_height == b.options.vi_height && a.options.vpss_width == b.options.vpss_width &&
           a.options.vpss_height == b.options.vpss_height && a.options.frame_budget == b.options.frame_budget &&
           a.options.cam_idx == b.options.cam_idx && a.has_output_path == b.has_output_path &&
           a.output_path == b.output_path;
}

/* Whatever the input left behind, a plain command line reads as it always does. */
static void check_fresh_parse(void) {
    CommandLine line{"cam_scale_encode", "-w", "640", "-e", "h265", "-o", "/tmp/out.h265"};
    ScaleEncodeOptions options;

    FUZZ_CHECK(parse_options(line.argc(), line.argv(), &options) == OPTIONS_READ);
    FUZZ_CHECK(options.vpss_width == 640 && options.vpss_height == 720);
    FUZZ_CHECK(options.vi_width == 1920 && options.vi_height == 1080 && options.cam_idx == 0);
    FUZZ_CHECK(options.frame_budget == -1 && options.codec_type == CODEC_H265);
    FUZZ_CHECK(options.output_path != nullptr && strcmp(options.output_path, "/tmp/out.h265") == 0);
}

/* One parse of the input on a command line of its own, which is gone when this returns. */
static ParsedOptions parse_input(const uint8_t *data, size_t size) {
    CommandLine line("cam_scale_encode", data, size);
    ParsedOptions parsed;

    parsed.outcome = parse_options(line.argc(), line.argv(), &parsed.options);
    FUZZ_CHECK(parsed.outcome == OPTIONS_READ || parsed.outcome == OPTIONS_HELP || parsed.outcome == OPTIONS_USAGE ||
               parsed.outcome == OPTIONS_INVALID_CODEC);
    FUZZ_CHECK(codec_name_fits(parsed.options.codec_type, parsed.options.codec_name));
    /* The path is an argument of the command line itself, never a copy or a stale pointer. */
    parsed.has_output_path = parsed.options.output_path != nullptr;
    if (parsed.has_output_path) {
        FUZZ_CHECK(line.holds(parsed.options.output_path));
        parsed.output_path = parsed.options.output_path;
    }
    parsed.options.output_path = nullptr;
    line.blot();
    check_fresh_parse();
    return parsed;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    opterr = 0;
    const ParsedOptions first = parse_input(data, size);
    const ParsedOptions second = parse_input(data, size);
    FUZZ_CHECK(same_options(first, second));
    return 0;
}
