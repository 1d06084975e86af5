/*
 * Reads the KESTRUM_ environment variables into two sets of settings: those of the process, for
 * the Runtime, and those of a platform. Both go through setting(), which fetches one variable, and
 * then through a check of its form. A refused value adds a line to the error list and reading goes
 * on, so one attempt reports the problems of several variables together. The settings are
 * therefore fit for use only when the error list is empty.
 */
#include "settings.h"

#include "files.h"
#include "output_file.h"
#include "sensor_noise.h"
#include "shown.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <charconv>
#include <cstdlib>

namespace kestrum {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBlanks = " \t\n\r\f\v";
// In megabytes. The Runtime shifts the setting left by 20 more bits, which makes 2^40 bytes at
// this limit, well within 64 bits.
constexpr int64_t kLargestTimelineMaxMb = 1 << 20;  // a terabyte

// A variable that is set but empty counts as absent.
bool has_text(const char *name) {
    const char *value = std::getenv(name);
    return value && *value;
}

// Leaves the source at its default when the variable is unset or "pattern". The other forms are
// told apart by their prefix, and a prefix with nothing after it falls through to the error at the
// end.
void read_source(PlatformSettings &s, std::vector<std::string> &errors) {
    const std::optional<std::string> value = setting("KESTRUM_SOURCE", errors);
    if (!value || *value == "pattern") return;
    const std::string_view v(*value);
    // A network stream can be neither opened twice nor looped as a file is: it is named url:URL.
    if (v.starts_with("file:") && v.find("://") != v.npos) {
        errors.push_back(setting_error("KESTRUM_SOURCE", v, "a network stream is named \"url:URL\""));
        return;
    }
    // "file:" is 5 characters long, so a size above 5 means that a path follows.
    if (v.starts_with("file:") && v.size() > 5) {
        s.source = CameraSource::File;
        s.source_path = std::string(v.substr(5));
        return;
    }
    if (v.starts_with("url:") && v.size() > 4) {
        s.source = CameraSource::Url;
        s.source_path = std::string(v.substr(4));
        return;
    }
    // device:FORMAT:NAME; the name may hold colons itself (x11grab's ":0").
    const size_t colon = v.starts_with("device:") ? v.find(':', 7) : v.npos;
    // In "device:x11grab::0" the format starts at 7 and the search finds the colon at 14, which
    // leaves ":0" as the name. A colon at 7 would mean an empty format, and a colon in last place
    // an empty name.
    if (colon != v.npos && colon > 7 && colon + 1 < v.size()) {
        s.source = CameraSource::Device;
        s.device_format = std::string(v.substr(7, colon - 7));
        s.source_path = std::string(v.substr(colon + 1));
        return;
    }
    errors.push_back(setting_error("KESTRUM_SOURCE", v,
                                   "expected \"pattern\", \"file:PATH\", \"url:URL\" or \"device:FORMAT:NAME\""));
}

// 0 is refused like other values out of range, so it cannot serve to switch the timeout off.
void read_source_timeout(PlatformSettings &s, std::vector<std::string> &errors) {
    const std::optional<std::string> value = setting("KESTRUM_SOURCE_TIMEOUT", errors);
    if (!value) return;
    if (auto seconds = parse_whole_number(*value, 1, 3600)) {
        s.source_timeout_s = static_cast<int>(*seconds);
    } else {
        errors.push_back(setting_error("KESTRUM_SOURCE_TIMEOUT", *value, "expected whole seconds from 1 to 3600"));
    }
}

void read_source_retry(PlatformSettings &s, std::vector<std::string> &errors) {
    const std::optional<std::string> value = setting("KESTRUM_SOURCE_RETRY", errors);
    if (!value) return;
    if (auto seconds = parse_whole_number(*value, 1, 3600)) {
        s.source_retry_s = static_cast<int>(*seconds);
    } else {
        errors.push_back(setting_error("KESTRUM_SOURCE_RETRY", *value, "expected whole seconds from 1 to 3600"));
    }
}

void read_source_options(PlatformSettings &s, std::vector<std::string> &errors) {
    std::optional<std::string> value = setting("KESTRUM_SOURCE_OPTIONS", errors);
    // Taken over without a check of its form; only setting()'s own rule on surrounding blanks
    // applies.
    if (value) s.source_options = std::move(*value);
}

void read_fps(PlatformSettings &s, std::vector<std::string> &errors) {
    const std::optional<std::string> value = setting("KESTRUM_FPS", errors);
    if (!value) return;
    if (auto fps = parse_whole_number(*value, 0, 1000)) {
        s.fps = static_cast<int>(*fps);
        // Lets later code tell a rate that was asked for from the default, even where the two
        // numbers are equal; 0 counts as given too.
        s.fps_given = true;
    } else {
        errors.push_back(setting_error("KESTRUM_FPS", *value, "expected a frame rate from 0 to 1000"));
    }
}

void read_noise(PlatformSettings &s, std::vector<std::string> &errors) {
    const std::optional<std::string> value = setting("KESTRUM_NOISE", errors);
    if (!value) return;
    // The limit and the message below both come from kMaxLevel, so they stay in step when it
    // changes.
    if (auto level = parse_whole_number(*value, 0, SensorNoise::kMaxLevel)) {
        s.noise_level = static_cast<int>(*level);
    } else {
        errors.push_back(setting_error("KESTRUM_NOISE", *value,
                                       "expected a noise level from 0 to " + std::to_string(SensorNoise::kMaxLevel)));
    }
}

void read_vi_device(PlatformSettings &s, std::vector<std::string> &errors) {
    const std::optional<std::string> value = setting("KESTRUM_VI_DEV", errors);
    if (!value) return;
    const std::string_view v(*value);
    if (v == "fresh") {
        s.vi_device = ViDeviceStart::Fresh;
    } else if (v == "configured") {
        s.vi_device = ViDeviceStart::Configured;
    } else if (v == "enabled") {
        s.vi_device = ViDeviceStart::Enabled;
    } else {
        errors.push_back(setting_error("KESTRUM_VI_DEV", v, "expected \"fresh\", \"configured\" or \"enabled\""));
    }
}

// An absolute path from the environment variable `name`, or nothing.
std::optional<fs::path> absolute_from(const char *name) {
    const char *value = std::getenv(name);
    // A relative path is treated as if the variable were unset, because its meaning would depend
    // on the working directory.
    if (!value || value[0] != '/') return std::nullopt;
    return fs::path(value);
}

// A folder that no other user can have made first or redirect: in the user's runtime directory when
// it is one (the user's own, mode 0700), else in the user's cache directory.
std::optional<fs::path> default_root() {
    if (const std::optional<fs::path> runtime = absolute_from("XDG_RUNTIME_DIR")) {
        std::string why;
        struct stat st {};
        const UniqueFd dir = open_own_directory(*runtime, false, &why);
        // Asks the opened descriptor rather than the path, so the mode belongs to the very
        // directory that was checked. Mode 0700 leaves 0 under the mask 077; 0750 leaves 050, and
        // the cache directory is used instead.
        if (dir && fstat(dir.get(), &st) == 0 && (st.st_mode & 077) == 0) return *runtime / "kestrum-root";
    }
    std::optional<fs::path> cache = absolute_from("XDG_CACHE_HOME");
    if (!cache) {
        std::optional<fs::path> home = absolute_from("HOME");
        // The user database is asked only when HOME gives no absolute path. getpwuid() returns
        // null for a user without an entry, hence the test before pw_dir is read.
        if (const passwd *user = home ? nullptr : getpwuid(geteuid()); user && user->pw_dir[0] == '/')
            home = user->pw_dir;
        if (!home) return std::nullopt;
        cache = *home / ".cache";
    }
    return *cache / "kestrum-root";
}

// Settles where the root folder is without creating it. A named root is made absolute and checked
// if it exists, while the default is only marked as such through root_is_default.
void read_root(PlatformSettings &s, std::vector<std::string> &errors) {
    const std::optional<std::string> value = setting("KESTRUM_ROOT", errors);
    std::error_code ec;
    if (value) {
        // Fixed against the working directory of this moment, so a later change of directory does
        // not move the root.
        s.root = fs::absolute(*value, ec);
        if (ec) {
            errors.push_back(setting_error("KESTRUM_ROOT", *value, "expected a directory path"));
            return;
        }
    } else if (std::optional<fs::path> root = default_root()) {
        s.root = *root;
        s.root_is_default = true;
    } else {
        errors.push_back(
            "kestrum: KESTRUM_ROOT is unset, and there is no folder of the user's own for its "
            "default: neither XDG_RUNTIME_DIR, XDG_CACHE_HOME nor HOME names one");
        return;
    }
    // "/srv/root/" is the folder "/srv/root": opened without following a link, as it must be.
    s.root = s.root.lexically_normal();
    // Normalising keeps a trailing slash, which shows as an empty filename; parent_path() then
    // drops just the slash. The file system's own root has no filename either and is left as it
    // is.
    if (!s.root.has_filename() && s.root != s.root.root_path()) s.root = s.root.parent_path();
    // A named root that exists must be the user's own now; a missing one is made, the user's own, when
    // a channel is saved. The default is looked at only then: a run that saves nothing never needs it.
    std::string why;
    // errno is that of the failed open and has to be read right after it: ENOENT means a folder
    // still to be made, while another failure refuses the setting.
    if (value && !open_own_directory(s.root, false, &why) && errno != ENOENT) {
        errors.push_back(setting_error("KESTRUM_ROOT", *value, why));
    }
}

// The PATH of the `variable`'s value "y4m:PATH". The file is made once pictures are to be written;
// what could never take them is refused now.
std::string y4m_path_of(const char *variable, std::string_view value, std::vector<std::string> &errors) {
    // Skips the 4 characters of "y4m:"; both callers have checked that more follows.
    std::string path(value.substr(4));
    if (const std::optional<std::string> why = output_refusal(path)) {
        // Appended piece by piece: GCC 12's -O3 takes the one-expression form for an overlapping copy
        // (-Wrestrict, a false positive that fails the release build).
        std::string reason = "\"";
        reason += shown(path, Shape::Address);
        reason += "\": ";
        reason += *why;
        errors.push_back(setting_error(variable, value, reason));
    }
    // Returned even after a refusal, since the entry in the error list is what marks the setting
    // as bad.
    return path;
}

// Without a value the choice follows the session: a window where DISPLAY or WAYLAND_DISPLAY has
// text, otherwise no display. A value refused for its blanks takes this way too, but its error is
// already listed.
void read_display(PlatformSettings &s, std::vector<std::string> &errors) {
    const std::optional<std::string> value = setting("KESTRUM_DISPLAY", errors);
    if (!value) {
        s.display = has_text("DISPLAY") || has_text("WAYLAND_DISPLAY") ? DisplaySink::Window : DisplaySink::None;
        return;
    }
    const std::string_view v(*value);
    if (v == "window") {
        s.display = DisplaySink::Window;
    } else if (v == "none") {
        s.display = DisplaySink::None;
    } else if (v.starts_with("y4m:") && v.size() > 4) {
        s.display = DisplaySink::Y4m;
        s.y4m_path = y4m_path_of("KESTRUM_DISPLAY", v, errors);
    } else {
        errors.push_back(setting_error("KESTRUM_DISPLAY", v, "expected \"window\", \"y4m:PATH\" or \"none\""));
    }
}

// Unlike the display, the view has no "none" and does not look at the session: leaving the
// variable unset keeps the default.
void read_ivs_view(PlatformSettings &s, std::vector<std::string> &errors) {
    const std::optional<std::string> value = setting("KESTRUM_IVS_VIEW", errors);
    if (!value) return;
    const std::string_view v(*value);
    if (v == "window") {
        s.ivs_view = DisplaySink::Window;
    } else if (v.starts_with("y4m:") && v.size() > 4) {
        s.ivs_view = DisplaySink::Y4m;
        s.ivs_view_path = y4m_path_of("KESTRUM_IVS_VIEW", v, errors);
    } else {
        errors.push_back(setting_error("KESTRUM_IVS_VIEW", v, "expected \"window\" or \"y4m:PATH\""));
    }
}

// Two settings never name one file: the display's and the detector's view's Y4M files. (A file that
// another output has open already, the trace or the timeline, output_refusal refuses.)
void check_y4m_files_apart(const PlatformSettings &s, std::vector<std::string> &errors) {
    // Two paths can clash only when both outputs write Y4M, and the stored paths mean nothing for
    // other sinks.
    if (s.display != DisplaySink::Y4m || s.ivs_view != DisplaySink::Y4m) return;
    std::error_code ec;
    // Made absolute and normalised so that different spellings compare equal: in /tmp, "out.y4m"
    // and "./out.y4m" both become "/tmp/out.y4m".
    const fs::path display = fs::absolute(s.y4m_path, ec).lexically_normal();
    if (!ec && display == fs::absolute(s.ivs_view_path, ec).lexically_normal()) {
        errors.push_back(
            setting_error("KESTRUM_IVS_VIEW", "y4m:" + s.ivs_view_path, "it names the file of KESTRUM_DISPLAY"));
    }
}

void read_graph(PlatformSettings &s, std::vector<std::string> &errors) {
    // The directory is opened, and checked, when the platform starts (pipeline_graph.h).
    s.graph_dir = setting("KESTRUM_GRAPH", errors).value_or("");
}

// The script is read and parsed here, so a mistake in it shows up with the other setting errors
// and not during the run. The settings receive its sets only after both steps have succeeded.
void read_ivs_script(PlatformSettings &s, std::vector<std::string> &errors) {
    const std::optional<std::string> value = setting("KESTRUM_IVS_SCRIPT", errors);
    if (!value) return;
    std::string text;
    if (std::string why; !read_whole_file(*value, &text, &why)) {
        errors.push_back(setting_error("KESTRUM_IVS_SCRIPT", *value, "expected a readable script file: " + why));
        return;
    }
    IvsScriptParse script = parse_ivs_script(text);
    if (!script.error.empty()) {
        errors.push_back(setting_error("KESTRUM_IVS_SCRIPT", *value, script.error));
        return;
    }
    s.ivs_script = std::move(script.sets);
}

}  // namespace

// Returns the value, or nothing when the variable is unset, empty or all blanks, which callers
// take as "keep the default". Blanks around a value also give nothing, but with an error: "30 "
// has its last other character at 1 while its size less one is 2.
std::optional<std::string> setting(const char *name, std::vector<std::string> &errors) {
    const char *raw = std::getenv(name);
    if (!raw) return std::nullopt;
    const std::string_view value(raw);
    const size_t first = value.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return std::nullopt;
    if (first != 0 || value.find_last_not_of(kBlanks) != value.size() - 1) {
        // Not repeated: blanks change how a value reads, and so what its shape would hide.
        errors.push_back("kestrum: " + std::string(name) + " is not valid: its value has blanks around it");
        return std::nullopt;
    }
    return std::string(value);
}

// Checks only the form of the values. The fault table is parsed and the trace and timeline files
// are opened later, by the Runtime's constructor, which adds its own errors to this list.
CallSettingsRead read_call_settings() {
    CallSettingsRead out;
    if (const std::optional<std::string> level = setting("KESTRUM_LOG_LEVEL", out.errors)) {
        if (auto value = parse_whole_number(*level, 0, 9)) {
            out.settings.log_level = static_cast<int>(*value);
        } else {
            out.errors.push_back(setting_error("KESTRUM_LOG_LEVEL", *level, "expected a level from 0 to 9"));
        }
    }
    out.settings.faults = setting("KESTRUM_FAULTS", out.errors).value_or("");
    out.settings.trace_path = setting("KESTRUM_TRACE", out.errors).value_or("");
    if (const std::optional<std::string> records = setting("KESTRUM_TRACE_RECORDS", out.errors)) {
        // Compared as text, so "01" or "true" is refused and not read as a switch.
        if (*records == "0" || *records == "1") {
            out.settings.trace_records = *records == "1";
        } else {
            out.errors.push_back(setting_error("KESTRUM_TRACE_RECORDS", *records, "expected 0 or 1"));
        }
    }
    out.settings.timeline_path = setting("KESTRUM_TIMELINE", out.errors).value_or("");
    if (const std::optional<std::string> bound = setting("KESTRUM_TIMELINE_MAX_MB", out.errors)) {
        if (auto mb = parse_whole_number(*bound, 1, kLargestTimelineMaxMb)) {
            out.settings.timeline_max_mb = static_cast<uint64_t>(*mb);
        } else {
            out.errors.push_back(
                setting_error("KESTRUM_TIMELINE_MAX_MB", *bound,
                              "expected whole megabytes from 1 to " + std::to_string(kLargestTimelineMaxMb)));
        }
    }
    return out;
}

// The readers may run in nearly any order, but check_y4m_files_apart() has to follow
// read_display() and read_ivs_view(), whose results it compares.
SettingsRead read_platform_settings() {
    SettingsRead out;
    read_source(out.settings, out.errors);
    read_source_timeout(out.settings, out.errors);
    read_source_retry(out.settings, out.errors);
    read_source_options(out.settings, out.errors);
    read_fps(out.settings, out.errors);
    read_noise(out.settings, out.errors);
    read_vi_device(out.settings, out.errors);
    read_root(out.settings, out.errors);
    read_display(out.settings, out.errors);
    read_ivs_view(out.settings, out.errors);
    check_y4m_files_apart(out.settings, out.errors);
    read_ivs_script(out.settings, out.errors);
    read_graph(out.settings, out.errors);
    return out;
}

// Takes a decimal number that fills the whole text and lies between min and max, both included.
// "30fps" is refused because parsing stops at 2 of 5 characters, and a number too large for 64
// bits through ec. from_chars() skips no blanks and takes no plus sign; "-5" parses and is left to
// the range test.
std::optional<int64_t> parse_whole_number(std::string_view text, int64_t min, int64_t max) {
    int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (value < min || value > max) return std::nullopt;
    return value;
}

// Chooses the shape in which a value may appear in a message, by the kind of content its variable
// holds. A variable not named here is shown as a plain word, so a new setting that holds a path or
// options needs its own case.
std::string shown_setting(std::string_view variable, std::string_view value) {
    if (variable == "KESTRUM_SOURCE") return shown(value, Shape::Source);
    if (variable == "KESTRUM_SOURCE_OPTIONS" || variable == "KESTRUM_FAULTS") return shown(value, Shape::Options);
    if (variable == "KESTRUM_TRACE" || variable == "KESTRUM_TIMELINE" || variable == "KESTRUM_ROOT" ||
        variable == "KESTRUM_GRAPH" || variable == "KESTRUM_IVS_SCRIPT") {
        return shown(value, Shape::Address);
    }
    if ((variable == "KESTRUM_DISPLAY" || variable == "KESTRUM_IVS_VIEW") && value.starts_with("y4m:")) {
        // The prefix stays outside shown(), so the message still tells which form of the setting
        // was used.
        return "y4m:" + shown(value.substr(4), Shape::Address);
    }
    return shown(value, Shape::Word);
}

// Builds the common form of a refusal. Callers pass the value as it was read, and it enters the
// text through shown_setting(); `expected` is appended unchanged, so a caller that quotes part of
// the value there has to pass it through shown() first, as y4m_path_of() does.
std::string setting_error(std::string_view variable, std::string_view value, std::string_view expected) {
    return "kestrum: " + std::string(variable) + "=\"" + shown_setting(variable, value) +
           "\" is not valid: " + std::string(expected);
}

}  // namespace kestrum
