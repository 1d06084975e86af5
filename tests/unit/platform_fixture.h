// A platform started for one test, with its call trace, its fault table and captured stdout.
#pragma once

#include "trace_reader.h"

#include <kestrum/kestrum.h>
#include <kestrum/kestrum_test_control.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

// A setting of the stand-in changed for one test, and put back as it was when the test ends: the
// tests of one process share its environment, and a camera left at KESTRUM_FPS=0 paces every later
// test's pipeline by its consumer.
class ScopedSetting {
public:
    ScopedSetting(const char *name, const char *value) : name_(name) {
        if (const char *before = std::getenv(name)) before_ = before;
        setenv(name, value, 1);
    }
    ~ScopedSetting() {
        if (before_) {
            setenv(name_, before_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }
    ScopedSetting(const ScopedSetting &) = delete;
    ScopedSetting &operator=(const ScopedSetting &) = delete;

private:
    const char *name_;
    std::optional<std::string> before_;
};

// What QM_MPI_SYS_Exit writes: the lines about what the program kept, and its summary of the frames
// each channel saw (level 5), apart.
struct ExitOutput {
    std::string kept;
    std::vector<std::string> summary;
};

inline ExitOutput split_exit_output(const std::string &out) {
    static const std::string summary_prefix = "[5][QM_MPI_SYS_Exit:0] ";
    ExitOutput split;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with(summary_prefix)) {
            split.summary.push_back(line.substr(summary_prefix.size()));
        } else {
            split.kept += line + "\n";
        }
    }
    return split;
}

// True when every summary line matches its pattern, in order.
inline bool summary_matches(const std::vector<std::string> &summary, const std::vector<std::string> &patterns) {
    if (summary.size() != patterns.size()) return false;
    for (size_t i = 0; i < summary.size(); ++i) {
        if (!std::regex_match(summary[i], std::regex(patterns[i]))) return false;
    }
    return true;
}

// What a summary line does not account for, or nothing when every frame the channel took in went out,
// was dropped, or was still on its way at exit, with the reasons and places adding up to their totals.
inline std::string unaccounted_frames(const std::string &line) {
    static const std::regex figures(
        "[^:]*: frames in (\\d+), out (\\d+), dropped (\\d+)(?: \\(([^)]*)\\))?, .*?"
        "(?:; at exit: (\\d+) in flight \\(([^)]*)\\))?");
    std::smatch m;
    if (!std::regex_match(line, m, figures)) return "no figures in \"" + line + "\"";
    const auto number = [&](size_t i) { return m[i].matched ? std::stoull(m[i].str()) : 0ull; };
    // "2 queue full, 1 out of memory": 3.
    const auto parts = [&](size_t i) {
        unsigned long long sum = 0;
        const std::string text = m[i].str();
        static const std::regex part("(\\d+) [^,]+");
        for (auto it = std::sregex_iterator(text.begin(), text.end(), part); it != std::sregex_iterator(); ++it) {
            sum += std::stoull((*it)[1].str());
        }
        return sum;
    };
    const bool adds_up =
        number(1) == number(2) + number(3) + number(5) && parts(4) == number(3) && parts(6) == number(5);
    return adds_up ? std::string() : "frames unaccounted for in \"" + line + "\"";
}

// Records of the platform tests' own, filled with words the stand-in takes, so that no program's
// values decide a platform fixture.

// A camera channel of the given size and layout, without a maximum size.
inline CameraChannelAttr camera_channel(int32_t width, int32_t height, int32_t pixel_format = KESTRUM_PIXEL_NV12) {
    CameraChannelAttr attr{};
    attr.width = width;
    attr.height = height;
    attr.pixel_format = pixel_format;
    attr.buffer_count = 2;
    attr.depth = 4;
    return attr;
}

// An encoder channel of the given codec and picture size, at constant bit rate, without a maximum size.
inline EncoderChannelAttr encoder_channel(int32_t codec_type, int32_t width, int32_t height) {
    EncoderChannelAttr attr{};
    attr.codec_type = codec_type;
    attr.width = attr.vir_width = width;
    attr.height = attr.vir_height = height;
    attr.buffer_size = width * height * 3 / 2;
    attr.stream_depth = 2;
    attr.rc_mode = KESTRUM_RC_CBR;
    attr.gop = 60;
    attr.bit_rate_kbps = 10240;
    return attr;
}

// Microseconds of CLOCK_MONOTONIC, the clock of the platform's time stamps.
inline int64_t monotonic_us() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000000 + ts.tv_nsec / 1000;
}

// Nanoseconds of the same clock, that of the call trace's times.
inline int64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// A summary line's count of drops, with their reasons where there were any, as a pattern.
inline std::string dropped_pattern() {
    return "dropped \\d+( \\([^)]*\\))?";
}

// The end of a summary line, as a pattern: for a run that outlived the pipeline's first second, its
// drops (and delays) then, and after it; and the frames still on their way at exit, if any.
inline std::string summary_parts_pattern(bool with_delay) {
    const std::string delay = with_delay ? "(, \\d+\\.\\d ms mean, \\d+\\.\\d ms worst)?" : "";
    return "(; first second: dropped \\d+" + delay + "; after it: dropped \\d+" + delay + ")?" +
           "(; at exit: \\d+ in flight \\([^)]*\\))?";
}

// The summary line of a camera channel, as a pattern for summary_matches.
inline std::string vi_summary_pattern(int chn) {
    return "VI channel " + std::to_string(chn) + ": frames in \\d+, out \\d+, " + dropped_pattern() +
           ", (\\d+\\.\\d/s out|no rate)" + summary_parts_pattern(false);
}

class PlatformTest : public ::testing::Test {
protected:
    // Starts the platform with KESTRUM_VI_DEV=vi_dev and the fault table `faults`, tracing from the
    // first call after the start.
    void start(const char *vi_dev = "fresh", const char *faults = "") {
        setenv("KESTRUM_VI_DEV", vi_dev, 1);
        ASSERT_EQ(QM_MPI_SYS_Init(), 0);
        ASSERT_EQ(kestrum_test_set_faults(faults), 0);
        trace_ = std::make_unique<TraceFile>();
        started_ = true;
    }

    void TearDown() override {
        trace_.reset();
        kestrum_test_set_faults("");
        if (started_) QM_MPI_SYS_Exit();
        unsetenv("KESTRUM_VI_DEV");
    }

    std::vector<TraceCall> calls() const { return trace_->calls(); }

    // Ends the platform now, with what its exit wrote to stdout.
    ExitOutput exit_platform() {
        testing::internal::CaptureStdout();
        EXPECT_EQ(QM_MPI_SYS_Exit(), 0);
        started_ = false;
        fflush(stdout);
        return split_exit_output(testing::internal::GetCapturedStdout());
    }

    std::unique_ptr<TraceFile> trace_;
    bool started_ = false;
};
