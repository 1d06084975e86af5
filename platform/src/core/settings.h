// The stand-in's settings, read from its KESTRUM_ environment variables. The programs read no
// environment; the platform does, as a device's platform reads its own configuration.
#pragma once

#include "ivs_script.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrum {

enum class CameraSource { Pattern, File, Url, Device };
enum class ViDeviceStart { Fresh, Configured, Enabled };
enum class DisplaySink { Window, Y4m, None };

struct PlatformSettings {
    CameraSource source = CameraSource::Pattern;
    std::string source_path;     // KESTRUM_SOURCE=file:PATH, url:URL, device:FORMAT:NAME (the NAME)
    std::string device_format;   // KESTRUM_SOURCE=device:FORMAT:NAME
    int source_timeout_s = 5;    // KESTRUM_SOURCE_TIMEOUT: seconds to open, or of silence
    int source_retry_s = 2;      // KESTRUM_SOURCE_RETRY: longest wait between two reconnect attempts
    std::string source_options;  // KESTRUM_SOURCE_OPTIONS: KEY=VALUE,... for libavformat's input
    int fps = 30;                // KESTRUM_FPS; 0: as fast as the pipeline takes frames
    bool fps_given = false;      // KESTRUM_FPS is set; else a video file plays at its own rate
    int noise_level = 0;         // KESTRUM_NOISE: a camera's grain on the test pattern; 0: none
    ViDeviceStart vi_device = ViDeviceStart::Fresh;
    std::filesystem::path root;    // KESTRUM_ROOT, absolute; or its default
    bool root_is_default = false;  // checked when the first save needs it (usable_default_root)
    DisplaySink display = DisplaySink::None;
    std::string y4m_path;   // KESTRUM_DISPLAY=y4m:PATH
    std::string graph_dir;  // KESTRUM_GRAPH=DIR: the pipeline's graph after every change; empty: none
    // KESTRUM_IVS_SCRIPT=PATH: result sets the detector hands out instead of its own (ivs_script.h)
    std::optional<std::vector<ScriptedResultSet>> ivs_script;
    // KESTRUM_IVS_VIEW: where the detector's view goes (window or y4m:PATH); None: no view
    DisplaySink ivs_view = DisplaySink::None;
    std::string ivs_view_path;  // KESTRUM_IVS_VIEW=y4m:PATH
};

struct SettingsRead {
    PlatformSettings settings;
    std::vector<std::string> errors;  // one line per bad variable
};

SettingsRead read_platform_settings();

// The timeline's bound by default: about an hour of camera, scaler and encoder at 30 frames a second,
// in a file that a browser's viewer still opens whole.
constexpr uint64_t kDefaultTimelineMaxMb = 256;

// The settings that count from the first platform call on, QM_MPI_SYS_Init included: the log level,
// the fault table, the call trace and the timeline.
struct CallSettings {
    int log_level = 5;                                 // KESTRUM_LOG_LEVEL
    std::string faults;                                // KESTRUM_FAULTS; empty: none
    std::string trace_path;                            // KESTRUM_TRACE; empty: no trace
    bool trace_records = true;                         // KESTRUM_TRACE_RECORDS: the trace shows each call's records
    std::string timeline_path;                         // KESTRUM_TIMELINE; empty: no timeline
    uint64_t timeline_max_mb = kDefaultTimelineMaxMb;  // KESTRUM_TIMELINE_MAX_MB: the timeline's bound
};

struct CallSettingsRead {
    CallSettings settings;
    std::vector<std::string> errors;  // one line per bad variable
};

CallSettingsRead read_call_settings();

// The value of one KESTRUM_ setting, by one rule for all of them: unset, empty or only blanks, it is
// absent and its default holds; a value with blanks around it is refused (a line in `errors`),
// because nothing is guessed; otherwise it is the value as written.
std::optional<std::string> setting(const char *name, std::vector<std::string> &errors);

std::optional<int64_t> parse_whole_number(std::string_view text, int64_t min, int64_t max);

// The value of the setting `variable` in its shown form (shown.h), by the setting's shape: a source,
// options, a path, or a word.
std::string shown_setting(std::string_view variable, std::string_view value);
// "kestrum: VARIABLE="VALUE" is not valid: EXPECTED", the value in its shown form.
std::string setting_error(std::string_view variable, std::string_view value, std::string_view expected);

}  // namespace kestrum
