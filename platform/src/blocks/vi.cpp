/*
 * Turns a camera source (test pattern, file, live stream or device) into numbered, timestamped
 * frames, one capture thread per enabled channel. The set-up order is device attributes, device
 * enable and pipe binding, then channel attributes, then channel enable; each step refuses to run
 * before what it needs. The capture thread waits for a tick, opens its source if it still lacks
 * one, draws a frame and routes it to the bound destination or to a queue that the program
 * empties. Configuration calls and capture threads share channel state under a mutex per channel.
 * Where both locks are held, the device's is taken before a channel's. The C functions at the end
 * forward to the module's methods.
 */
#include "vi.h"

#include "frame_clock.h"
#include "frame_rate.h"
#include "frame_source.h"
#include "lent_entry.h"
#include "live_source.h"
#include "log.h"
#include "out_of_memory.h"
#include "pipeline_graph.h"
#include "platform.h"
#include "record_check.h"
#include "runtime.h"
#include "shown.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <optional>
#include <string_view>

namespace kestrum {
namespace {

constexpr int32_t kMinSide = 16;
constexpr int32_t kMaxSide = 8192;
// Stands in for a `buffer_count` of 0: how many frames the program may hold unreleased before
// get_frame refuses another.
constexpr int32_t kDefaultBufferCount = 2;
// Stands in for a `depth` of 0: how many frames the unbound queue keeps for get_frame.
constexpr int32_t kDefaultDepth = 4;
// Upper limit for both `buffer_count` and `depth`.
constexpr int32_t kMaxQueue = 16;
constexpr uint32_t kMinWrapLines = 128;
constexpr size_t kSaveDepth = 8;     // frames waiting for the save file's writer
constexpr size_t kReadyBuffers = 3;  // frames in flight at once: one drawn, one waiting, one encoded
constexpr auto kMemoryRetry = std::chrono::milliseconds(20);  // between frames memory failed, without a frame clock

// Puts the module's id into a general error code, so that a caller can tell which block refused.
int32_t vi_status(int32_t code) {
    return status(MOD_ID_VI, code);
}

// Microseconds on a clock that changes of the wall clock do not move. The seconds are widened to
// 64 bits before the multiplication, so a narrow time_t cannot overflow; 5 s and 250,000,000 ns
// give 5,250,000.
int64_t monotonic_us() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000000 + ts.tv_nsec / 1000;
}

// Looks at bytes rather than fields, so reserved words count too. A size of 0 gives true.
bool all_zero(const void *data, size_t size) {
    const auto *bytes = static_cast<const unsigned char *>(data);
    return std::all_of(bytes, bytes + size, [](unsigned char b) { return b == 0; });
}

// Checks the record on its own, without the channel's state, so it can run before any lock is
// taken. The sides must be even because 4:2:0 chroma has half the picture's width and height.
int32_t check_channel_attr(const CameraChannelAttr &a) {
    const auto side_ok = [](int32_t v) { return v >= kMinSide && v <= kMaxSide && v % 2 == 0; };
    // A maximum of 0 sets no limit. With a maximum of 1280, a side of 1280 passes and one of 1920
    // does not.
    const auto fits = [](int32_t side, int32_t max) { return max == 0 || side <= max; };
    RecordCheck check("QM_MPI_VI_SetChnAttr", "CameraChannelAttr", MOD_ID_VI);
    check.in_range("width", a.width, side_ok(a.width), "an even number from %d to %d", kMinSide, kMaxSide)
        .in_range("height", a.height, side_ok(a.height), "an even number from %d to %d", kMinSide, kMaxSide)
        .in_range("max_width", a.max_width, a.max_width >= 0, "0 (no maximum) or more")
        .in_range("max_height", a.max_height, a.max_height >= 0, "0 (no maximum) or more")
        .in_range("width", a.width, fits(a.width, a.max_width), "at most max_width, %d", a.max_width)
        .in_range("height", a.height, fits(a.height, a.max_height), "at most max_height, %d", a.max_height)
        .supported("compress_mode", a.compress_mode, a.compress_mode == 0, "0 (uncompressed)")
        .supported("pixel_format", a.pixel_format, is_supported_pixel_format(a.pixel_format), "%d (NV12) or %d (I420)",
                   KESTRUM_PIXEL_NV12, KESTRUM_PIXEL_I420)
        .in_range("src_frame_rate", a.src_frame_rate, valid_frame_rate(a.src_frame_rate), "%s", kFrameRateRange)
        .in_range("dst_frame_rate", a.dst_frame_rate, valid_frame_rate(a.dst_frame_rate), "%s", kFrameRateRange)
        .in_range("dst_frame_rate", a.dst_frame_rate, valid_frame_rates(a.src_frame_rate, a.dst_frame_rate),
                  "at most src_frame_rate, %d", a.src_frame_rate)
        .in_range("buffer_count", a.buffer_count, a.buffer_count >= 0 && a.buffer_count <= kMaxQueue,
                  "0 (the default, %d) to %d", kDefaultBufferCount, kMaxQueue)
        .in_range("depth", a.depth, a.depth >= 0 && a.depth <= kMaxQueue, "0 (the default, %d) to %d", kDefaultDepth,
                  kMaxQueue);
    return check.status();
}

// A wrap band fits the picture: 128 lines at least, its height at most, in a buffer that holds that
// many lines of 4:2:0 pixels.
int32_t check_wrap_fits(const char *call, const CameraWrapAttr &wrap, const CameraChannelAttr &attr) {
    // 4:2:0 takes one and a half bytes per pixel: 1920 wide with 128 lines needs 368,640 bytes.
    // The product is made in 64 bits because `line_count` has not been checked yet and may hold
    // any 32-bit value. `attr` must have passed check_channel_attr, so that its width and height
    // are positive.
    const uint64_t needed = uint64_t{static_cast<uint32_t>(attr.width)} * wrap.line_count * 3 / 2;
    const uint32_t height = static_cast<uint32_t>(attr.height);
    RecordCheck check(call, "CameraWrapAttr", MOD_ID_VI);
    check
        .in_range("line_count", wrap.line_count, wrap.line_count >= kMinWrapLines && wrap.line_count <= height,
                  "%u to the picture's height, %u", kMinWrapLines, height)
        .in_range("buffer_size", wrap.buffer_size, wrap.buffer_size >= needed,
                  "at least width x line_count x 3 / 2, %llu", static_cast<unsigned long long>(needed));
    return check.status();
}

// A zero-terminated string of a fixed-size record field, or nothing when it has no terminator.
std::optional<std::string_view> field_text(const char (&field)[256]) {
    const void *end = std::memchr(field, '\0', sizeof field);
    if (!end) return std::nullopt;
    return std::string_view(field, static_cast<size_t>(static_cast<const char *>(end) - field));
}

// Where the camera's pictures come from, as the pipeline's graph shows it.
std::string source_text(const PlatformSettings &settings) {
    switch (settings.source) {
        case CameraSource::Pattern:
            return "test pattern";
        case CameraSource::File:
            return shown("file:" + settings.source_path, Shape::Source);
        case CameraSource::Url:
        case CameraSource::Device:
            return live_source_label(settings);  // without credentials
    }
    // Reached only for a value outside the cases above.
    return {};
}

// The sensor's frame rate: KESTRUM_FPS, or for a live source the source's own, capped by KESTRUM_FPS.
std::string sensor_rate_text(const PlatformSettings &settings) {
    // A live source is not held to a set rate: `fps` is shown for it only as a cap, and only when
    // it was given and is above 0. For a pattern or a file, 0 means that frames are made as fast
    // as they are taken.
    const bool live = settings.source == CameraSource::Url || settings.source == CameraSource::Device;
    if (live) {
        return settings.fps_given && settings.fps > 0 ? "at most " + std::to_string(settings.fps) + " fps"
                                                      : "as the source sends";
    }
    return settings.fps > 0 ? std::to_string(settings.fps) + " fps" : "as fast as taken";
}

}  // namespace

// The channels are allocated once and stay at their addresses, which lets a capture thread hold a
// reference to its own. The start setting decides how much set-up the program can skip: Enabled
// also counts as configured with the pipe bound, so only the channels are left to set up.
ViModule::ViModule(Platform &platform) : platform_(platform) {
    for (int32_t i = 0; i < KESTRUM_VI_MAX_CHN; ++i) channels_[static_cast<size_t>(i)] = std::make_unique<Channel>(i);
    switch (platform_.settings().vi_device) {
        case ViDeviceStart::Enabled:
            enabled_ = pipe_bound_ = true;
            [[fallthrough]];
        case ViDeviceStart::Configured:
            configured_ = true;
            break;
        case ViDeviceStart::Fresh:
            break;
    }
}

// Ends the capture threads before the members they use are destroyed.
ViModule::~ViModule() {
    stop();
}

int32_t ViModule::check_device(int32_t dev) const {
    return dev >= 0 && dev < KESTRUM_VI_MAX_DEV ? kOk : vi_status(ERR_CODE_INVALID_DEVID);
}

// The device number is judged first, so when both numbers are wrong the device error is returned.
int32_t ViModule::check_channel(int32_t dev, int32_t chn) const {
    if (int32_t st = check_device(dev)) return st;
    return chn >= 0 && chn < KESTRUM_VI_MAX_CHN ? kOk : vi_status(ERR_CODE_INVALID_CHNID);
}

// The attributes can be read once the device is configured, enabled or not.
int32_t ViModule::get_device_attr(int32_t dev, CameraDeviceAttr *attr) const {
    if (int32_t st = check_device(dev)) return st;
    if (!attr) return vi_status(ERR_CODE_NULL_PTR);
    std::lock_guard lock(device_mutex_);
    if (!configured_) return ERR_VI_NOT_CONFIG;
    *attr = device_attr_;
    return kOk;
}

// Since anything but zeros is refused, the stored attributes are always the defaults; the call's
// real effect is to mark the device configured. Repeating it is fine while the device is disabled
// and refused once it is enabled.
int32_t ViModule::set_device_attr(int32_t dev, const CameraDeviceAttr *attr) {
    if (int32_t st = check_device(dev)) return st;
    if (!attr) return vi_status(ERR_CODE_NULL_PTR);
    // All zero, the sensor's defaults, is the only mode this platform has.
    RecordCheck check("QM_MPI_VI_SetDevAttr", "CameraDeviceAttr", MOD_ID_VI);
    if (check.zero("every word", all_zero(attr, sizeof *attr), ERR_CODE_NOT_SUPPORT).status()) return check.status();
    std::lock_guard lock(device_mutex_);
    if (enabled_) return vi_status(ERR_CODE_NOT_PERM);
    device_attr_ = *attr;
    configured_ = true;
    return kOk;
}

int32_t ViModule::device_enabled(int32_t dev) const {
    if (int32_t st = check_device(dev)) return st;
    std::lock_guard lock(device_mutex_);
    return enabled_ ? kOk : vi_status(ERR_CODE_NOT_ENABLED);
}

// Does not need the pipe: the binding may come before or after this call, but enable_channel needs
// both. A second enable is refused instead of being ignored.
int32_t ViModule::enable_device(int32_t dev) {
    if (int32_t st = check_device(dev)) return st;
    std::lock_guard lock(device_mutex_);
    if (!configured_) return ERR_VI_NOT_CONFIG;
    if (enabled_) return vi_status(ERR_CODE_EXIST);
    enabled_ = true;
    return kOk;
}

int32_t ViModule::disable_device(int32_t dev) {
    if (int32_t st = check_device(dev)) return st;
    std::lock_guard lock(device_mutex_);
    if (!enabled_) return vi_status(ERR_CODE_NOT_ENABLED);
    // The device lock stays held over the whole check. enable_channel takes the same lock first,
    // so no channel can become enabled between its check here and the device going off.
    for (const auto &ch : channels_) {
        std::lock_guard channel_lock(ch->mutex);
        if (ch->enabled) return vi_status(ERR_CODE_BUSY);
    }
    enabled_ = false;
    // The binding ends with the device, while the configuration stays. After the next
    // enable_device the program must bind the pipe again before enable_channel succeeds.
    pipe_bound_ = false;
    return kOk;
}

int32_t ViModule::bind_pipe(int32_t dev, const CameraBindPipe *pipe) {
    if (int32_t st = check_device(dev)) return st;
    if (!pipe) return vi_status(ERR_CODE_NULL_PTR);
    // One pipe, number 0: a count of 0 or 1 naming it.
    RecordCheck check("QM_MPI_VI_SetDevBindPipe", "CameraBindPipe", MOD_ID_VI);
    check.supported("pipe_count", pipe->pipe_count, pipe->pipe_count >= 0 && pipe->pipe_count <= 1, "0 or 1")
        .supported("pipe_ids[0]", pipe->pipe_ids[0], pipe->pipe_ids[0] == 0, "0, the one pipe");
    if (check.status()) return check.status();
    std::lock_guard lock(device_mutex_);
    if (!configured_) return ERR_VI_NOT_CONFIG;
    pipe_bound_ = true;
    return kOk;
}

// Allowed while the channel captures: make_frame copies the attributes for each frame, so the next
// frame takes the new size, format and rates.
int32_t ViModule::set_channel_attr(int32_t dev, int32_t chn, const CameraChannelAttr *attr) {
    if (int32_t st = check_channel(dev, chn)) return st;
    if (!attr) return vi_status(ERR_CODE_NULL_PTR);
    if (int32_t st = check_channel_attr(*attr)) return st;
    std::lock_guard lock(device_mutex_);
    if (!enabled_) return vi_status(ERR_CODE_NOT_ENABLED);
    Channel &ch = *channels_[static_cast<size_t>(chn)];
    std::lock_guard channel_lock(ch.mutex);
    // A channel in wrap mode keeps its band: the new picture must still hold it.
    if (ch.wrap.enable) {
        // For example, a band of 1080 lines refuses a change to a picture 720 high. A wider
        // picture is refused too when the band's buffer is too small for its longer lines. The old
        // attributes then stay in force.
        if (int32_t st = check_wrap_fits("QM_MPI_VI_SetChnAttr", ch.wrap, *attr)) return st;
    }
    ch.attr = *attr;
    ch.configured = true;
    // The new depth takes effect at once, also for a queue that is in use.
    ch.unbound_frames.set_capacity(static_cast<size_t>(attr->depth ? attr->depth : kDefaultDepth));
    return kOk;
}

// Needs the device enabled, its pipe bound and the channel configured. A channel that is enabled
// already is refused, so it never has two capture threads through this call.
int32_t ViModule::enable_channel(int32_t dev, int32_t chn) {
    if (int32_t st = check_channel(dev, chn)) return st;
    std::lock_guard lock(device_mutex_);
    if (!enabled_ || !pipe_bound_) return vi_status(ERR_CODE_NOT_ENABLED);
    Channel &ch = *channels_[static_cast<size_t>(chn)];
    std::lock_guard channel_lock(ch.mutex);
    if (!ch.configured) return vi_status(ERR_CODE_NOT_CONFIG);
    if (ch.enabled) return vi_status(ERR_CODE_EXIST);
    // The thread first: should it not start, the channel stays as it was. It waits for the channel's
    // lock, held here, before it captures.
    ch.source_failed = false;
    // Numbering for live sources starts again at 0 with each enable. This is set before the thread
    // exists, so the thread cannot see an old value.
    ch.next_sequence = 0;
    ch.capture = start_thread({"VI channel", chn, "capture thread"},
                              [this, &ch](std::stop_token stop) { capture_loop(stop, ch); });
    ch.enabled = true;
    ch.unbound_frames.reopen();
    return kOk;
}

// Returns only once the capture thread has ended. Frames the program still holds stay in `lent`
// and can be released afterwards.
int32_t ViModule::disable_channel(int32_t dev, int32_t chn) {
    if (int32_t st = check_channel(dev, chn)) return st;
    Channel &ch = *channels_[static_cast<size_t>(chn)];
    std::jthread capture;
    {
        std::lock_guard lock(ch.mutex);
        if (!ch.enabled) return vi_status(ERR_CODE_NOT_ENABLED);
        ch.enabled = false;
        // The thread is moved out under the lock but joined without it: the capture loop takes
        // this same lock for every frame, so joining while holding it would deadlock.
        capture = std::move(ch.capture);
    }
    capture.request_stop();
    if (capture.joinable()) capture.join();
    // Cleared after the join, when the ended thread can add nothing more. The frames let go are
    // counted as `stopped`, which keeps the summary's totals balanced.
    ch.stopped += ch.unbound_frames.clear();
    return kOk;
}

int32_t ViModule::set_wrap_attr(int32_t dev, int32_t chn, const CameraWrapAttr *attr) {
    if (int32_t st = check_channel(dev, chn)) return st;
    if (!attr) return vi_status(ERR_CODE_NULL_PTR);
    RecordCheck check("QM_MPI_VI_SetChnWrapBufAttr", "CameraWrapAttr", MOD_ID_VI);
    if (check.in_range("enable", attr->enable, attr->enable == 0 || attr->enable == 1, "0 or 1").status()) {
        return check.status();
    }
    Channel &ch = *channels_[static_cast<size_t>(chn)];
    std::lock_guard lock(ch.mutex);
    if (!ch.configured) return vi_status(ERR_CODE_NOT_CONFIG);
    // The buffer's layout is fixed while the channel captures into it.
    if (ch.enabled) return vi_status(ERR_CODE_NOT_PERM);
    if (attr->enable) {
        if (int32_t st = check_wrap_fits("QM_MPI_VI_SetChnWrapBufAttr", *attr, ch.attr)) return st;
    }
    // Switching off stores an empty record, so the line count and buffer size passed with `enable`
    // 0 are neither checked nor kept.
    ch.wrap = attr->enable ? *attr : CameraWrapAttr{};
    return kOk;
}

// Ending a save that is not running succeeds. Starting a second one on the same channel is
// refused.
int32_t ViModule::save_file(int32_t dev, int32_t chn, const SaveFileRequest *request) {
    if (int32_t st = check_channel(dev, chn)) return st;
    if (!request) return vi_status(ERR_CODE_NULL_PTR);
    RecordCheck check("QM_MPI_VI_ChnSaveFile", "SaveFileRequest", MOD_ID_VI);
    if (check.in_range("enable", request->enable, request->enable == 0 || request->enable == 1, "0 or 1").status()) {
        return check.status();
    }
    Channel &ch = *channels_[static_cast<size_t>(chn)];
    // Held through the whole start, since start_saving checks for a running saver and installs the
    // new one under two separate holds of the channel's lock. Two calls at once could otherwise
    // both pass that check. It also guards the root cached by save_root.
    std::lock_guard lock(save_mutex_);
    if (request->enable == 0) {
        stop_saving(ch);  // the saver's end writes what still waits and closes the file
        return kOk;
    }
    return start_saving(ch, *request);
}

// Opens the target and starts the writer without the channel's lock, so slow file work does not
// hold up capture. The saver is installed last; after any failure the channel has no saver, and
// the reason is logged.
int32_t ViModule::start_saving(Channel &ch, const SaveFileRequest &request) {
    const auto refuse = [&](int32_t code, const std::string &reason) {
        platform_log(2, "QM_MPI_VI_ChnSaveFile", "VI channel %d is not saved: %s", ch.id, reason.c_str());
        return vi_status(code);
    };
    const std::optional<std::string_view> directory = field_text(request.directory);
    const std::optional<std::string_view> file_name = field_text(request.file_name);
    if (!directory || !file_name) return refuse(ERR_CODE_ILLEGAL_PARAM, "a name has no terminating zero");
    {
        std::lock_guard lock(ch.mutex);
        if (ch.saver) return refuse(ERR_CODE_EXIST, "it is being saved already");
    }
    std::string why;
    const std::optional<std::filesystem::path> root = save_root(&why);
    if (!root) return refuse(ERR_CODE_NOT_PERM, "the platform root cannot be used: " + why);
    SaveTarget target = open_save_target(*root, *directory, *file_name, "VI channel " + std::to_string(ch.id));
    if (target.code) return refuse(target.code, target.reason);
    std::unique_ptr<FrameSaver> saver;
    // The two kinds of exception tell memory running out from a writer thread that could not
    // start. Both reach the caller as ERR_CODE_NOMEM, with different log lines.
    try {
        saver = std::make_unique<FrameSaver>(std::move(target), kSaveDepth);
    } catch (const std::bad_alloc &e) {
        return refuse(ERR_CODE_NOMEM, std::string("no memory for its writer (") + e.what() + ")");
    } catch (const std::system_error &e) {
        return refuse(ERR_CODE_NOMEM, std::string("no memory for its writer's thread (") + e.what() + ")");
    }
    // Done before the saver is installed, so no frame can be offered to a file that failed this
    // step.
    if (!saver->empty_file(&why)) return refuse(ERR_CODE_IO, why);
    std::lock_guard lock(ch.mutex);
    ch.saver = std::move(saver);
    return kOk;
}

// A root that was set explicitly is used as it is. The default root is looked for at the first
// save and remembered only once found, so a failed attempt is repeated at the next request. Call
// it with `save_mutex_` held.
std::optional<std::filesystem::path> ViModule::save_root(std::string *why) {
    const PlatformSettings &settings = platform_.settings();
    if (!settings.root_is_default) return settings.root;
    if (!default_root_) default_root_ = usable_default_root(settings.root, why);
    return default_root_;
}

// Hands the saver to the caller instead of destroying it here. It then ends after the channel's
// lock is released, so writing out the waiting frames does not block the capture thread. Null when
// nothing was being saved.
std::unique_ptr<FrameSaver> ViModule::stop_saving(Channel &ch) {
    std::lock_guard lock(ch.mutex);
    return std::move(ch.saver);
}

// Tells whether frames can still be expected from the channel. The two locks are taken one after
// the other, not nested, so the answer describes a moment and may be out of date when it is used.
// The caller must not hold either lock.
bool ViModule::capturing(const Channel &ch) const {
    {
        std::lock_guard lock(device_mutex_);
        if (!enabled_) return false;
    }
    {
        std::lock_guard lock(ch.mutex);
        if (!ch.enabled || ch.source_failed) return false;
    }
    // A live source that was lost feeds nothing until it is back.
    const LiveSource *live = platform_.live_source();
    return !live || live->delivering();
}

// Takes the next queued frame and lends it to the program until release_frame. A bound channel is
// refused, because its frames go to the bound destination.
int32_t ViModule::get_frame(int32_t dev, int32_t chn, CameraFrame *out, int32_t wait_ms) {
    if (int32_t st = check_channel(dev, chn)) return st;
    if (!out) return vi_status(ERR_CODE_NULL_PTR);
    Channel &ch = *channels_[static_cast<size_t>(chn)];
    if (platform_.is_bound_source({MOD_ID_VI, dev, chn})) return vi_status(ERR_CODE_NOT_PERM);
    {
        std::lock_guard lock(ch.mutex);
        // With `buffer_count` 0, a third call is refused while two frames are unreleased. This
        // comes before the queue is touched, so a refused call costs no frame.
        const int32_t limit = ch.attr.buffer_count ? ch.attr.buffer_count : kDefaultBufferCount;
        if (ch.lent.size() >= static_cast<size_t>(limit)) return vi_status(ERR_CODE_NOBUF);
    }
    // The entry for `lent` is made before a frame leaves the queue: if memory fails here, the
    // frame is still waiting for the next call.
    auto entry = spare_entry<decltype(ch.lent)>();
    // Waits without the channel's lock, which the capture thread needs to make the very frame
    // being waited for. The condition lets the wait take notice of a channel that is disabled or
    // whose source has failed.
    std::optional<FramePtr> frame = ch.unbound_frames.pop(wait_ms, while_fed([&] { return capturing(ch); }));
    if (!frame) return vi_status(ERR_CODE_NO_DATA);
    ch.flow.count_out((*frame)->pts_us);
    ++ch.taken;
    {
        std::lock_guard lock(ch.mutex);
        // Entered under the block's handle before the caller learns that handle, so release_frame
        // and lent_frame can find it from the moment the record is filled.
        lend_into(ch.lent, std::move(entry), (*frame)->block->handle(), *frame);
    }
    (*frame)->block->lend();
    *out = describe_frame(**frame);
    Timeline::note_call(journey_mark(**frame), JourneyStep::Next);
    return kOk;
}

// Only `mb_handle` is read from the record; it must be a frame lent by this same channel.
// Releasing a frame twice finds no entry the second time and returns ERR_CODE_UNEXIST.
int32_t ViModule::release_frame(int32_t dev, int32_t chn, const CameraFrame *frame) {
    if (int32_t st = check_channel(dev, chn)) return st;
    if (!frame) return vi_status(ERR_CODE_NULL_PTR);
    Channel &ch = *channels_[static_cast<size_t>(chn)];
    FramePtr released;
    {
        std::lock_guard lock(ch.mutex);
        const auto it = ch.lent.find(frame->mb_handle);
        if (it == ch.lent.end()) return vi_status(ERR_CODE_UNEXIST);
        // Moved to a variable outside the lock's scope, so that if this is the last reference, the
        // frame is freed after the lock is released.
        released = std::move(it->second);
        ch.lent.erase(it);
    }
    released->block->give_back();
    Timeline::note_call(journey_mark(*released), JourneyStep::Last);
    return kOk;
}

// A handle does not tell its channel, so all are searched, each under its own lock. The returned
// reference keeps the frame alive even if the program releases it meanwhile. Null when no channel
// has lent that handle.
FramePtr ViModule::lent_frame(uint32_t mb_handle) const {
    for (const auto &ch : channels_) {
        std::lock_guard lock(ch->mutex);
        if (const auto it = ch->lent.find(mb_handle); it != ch->lent.end()) return it->second;
    }
    return nullptr;
}

// A camera channel can only be the source of a bind. Only the numbers are checked, so a channel
// may be bound before it is configured or enabled.
int32_t ViModule::check_port(const BindPoint &port, PortRole role) const {
    if (role != PortRole::Source) return vi_status(ERR_CODE_NOT_SUPPORT);
    return check_channel(port.dev_id, port.chn_id);
}

bool ViModule::produces(const BindPoint &port) const {
    if (check_channel(port.dev_id, port.chn_id)) return false;
    return capturing(*channels_[static_cast<size_t>(port.chn_id)]);
}

// Also runs from the destructor. A channel without a thread passes through, since a stop request
// on an empty jthread does nothing and the join is skipped.
void ViModule::stop() {
    for (auto &ch : channels_) {
        std::jthread capture;
        {
            std::lock_guard lock(ch->mutex);
            ch->enabled = false;
            capture = std::move(ch->capture);
        }
        capture.request_stop();
        if (capture.joinable()) capture.join();
        // Closed after the join, so the frames counted here are the last ones the channel put
        // there.
        ch->kept_at_exit += ch->unbound_frames.close();
        // The saver's end writes what still waits; a file it could not write whole fails the shut-down.
        stop_saving(*ch);
    }
}

void ViModule::list_unreleased(std::vector<std::string> &out) const {
    for (const auto &ch : channels_) {
        std::lock_guard lock(ch->mutex);
        if (!ch->lent.empty()) {
            out.push_back(std::to_string(ch->lent.size()) + " frame(s) of VI channel " + std::to_string(ch->id));
        }
    }
}

Drops ViModule::drops(const Channel &ch) {
    Drops drops;
    drops.missed_tick = ch.missed;
    drops.queue_full = ch.unbound_frames.dropped();
    drops.out_of_memory = ch.lost.out_of_memory();
    // Losses for memory are part of the overall count and are taken out again: 5 lost, 2 of them
    // for memory, leaves 3 failed. Frames left out by the rate setting appear nowhere here.
    drops.failed = ch.lost.count() - drops.out_of_memory;
    drops.discarded = ch.discarded;
    return drops;
}

void ViModule::summarize(std::vector<ChannelSummary> &out) const {
    for (const auto &ch : channels_) {
        // A channel that never carried a frame is left out of the summary.
        if (!ch->flow.used()) continue;
        InFlight in_flight;
        in_flight.add(ch->stopped, "let go when the channel was disabled")
            .add(ch->kept_at_exit, "kept for GetChnFrame")
            .add(ch->handed_at_exit, "being handed on");
        out.push_back(ch->flow.summary("VI channel " + std::to_string(ch->id),
                                       port_node({MOD_ID_VI, 0, ch->id}, PortRole::Source).id, drops(*ch), in_flight,
                                       false));
        out.back().frames.to_program = ch->taken;
    }
}

void ViModule::mark_started() {
    for (const auto &ch : channels_) ch->flow.mark_started(drops(*ch).total());
}

void ViModule::describe(PipelineGraph &graph) const {
    GraphBlock &block = graph.block("vi", "VI camera");
    // Device lock first, then each channel's, the same order as in enable_channel and
    // disable_device; the reverse could deadlock against them.
    std::lock_guard device_lock(device_mutex_);
    block.nodes.push_back(device_node());
    for (const auto &ch : channels_) {
        const BindPoint port{MOD_ID_VI, 0, ch->id};
        // Asked before the channel's lock: the platform's binds are never looked up under it.
        const bool bound = platform_.is_bound_source(port);
        std::lock_guard lock(ch->mutex);
        if (!ch->configured) continue;
        block.nodes.push_back(channel_node(*ch));
        graph.edges.push_back({"vi_dev0", block.nodes.back().id, EdgeKind::Within, ""});
        // Frames kept for GetChnFrame, once the program has taken one.
        if (ch->enabled && !bound && ch->taken != 0)
            graph.edges.push_back({block.nodes.back().id, std::string(kProgramNode), EdgeKind::Program, "GetChnFrame"});
    }
}

// Reads the device's flags without locking: the caller holds `device_mutex_`.
GraphNode ViModule::device_node() const {
    const PlatformSettings &settings = platform_.settings();
    GraphNode node{"vi_dev0", "VI device 0", {}, GraphColumn::CameraDevice, 0};
    node.add("source", source_text(settings)).add("rate", sensor_rate_text(settings));
    node.add("pipe", pipe_bound_ ? "bound" : "not bound");
    // Enabled is tested first because an enabled device is also configured.
    node.add("state", enabled_ ? "enabled" : configured_ ? "configured, disabled" : "not configured");
    return node;
}

// Reads the attributes, the wrap record and the saver without locking: the caller holds the
// channel's lock.
GraphNode ViModule::channel_node(const Channel &ch) {
    GraphNode node = port_node({MOD_ID_VI, 0, ch.id}, PortRole::Source);
    node.add("size", size_text(ch.attr.width, ch.attr.height))
        .add("pixel format", pixel_format_text(ch.attr.pixel_format))
        .add("frames kept", kept_frames_text(ch.attr.src_frame_rate, ch.attr.dst_frame_rate))
        .add("wrap", ch.wrap.enable ? std::to_string(ch.wrap.line_count) + " lines" : "off")
        .add("state", ch.enabled ? "enabled" : "disabled");
    if (ch.saver) node.add("saving", "on");
    return node;
}

// Body of a channel's thread: wait for a tick, make a frame, route it. It ends on a stop request,
// or when the source cannot be opened for a reason other than memory. A failure with a single
// frame is counted and logged, and the loop goes on.
void ViModule::capture_loop(std::stop_token stop, Channel &ch) {
    // A live source sets the pace itself, and cannot be held up: what the pipeline does not take in
    // time is dropped.
    const bool live = platform_.live_source() != nullptr;
    const int fps = live ? 0 : platform_.settings().fps;
    // With a clock or a live source, time moves on regardless, so a full queue gives up its oldest
    // frame. Without either, the thread waits for room, and the consumer sets the pace.
    const WhenFull when_full = fps > 0 || live ? WhenFull::DropOldest : WhenFull::Wait;
    // Made before the first tick. Where memory fails that, the first tick's frame is lost for it, and
    // each later tick tries again, its frame lost too until the source is made.
    std::unique_ptr<FrameSource> source;
    if (!open_source(ch, &source)) return;
    bool just_tried = true;
    FrameClock clock(fps, FrameClock::Clock::now());

    for (;;) {
        Tick tick;
        // Three ways to wait: by the frame clock for a pattern or a file, by the source's own
        // pictures when live, and by watching for arrivals when live but still without a source to
        // ask.
        const bool ticked = !live    ? next_tick(stop, ch, clock, &tick)
                            : source ? next_picture(stop, ch, *source, &tick)
                                     : next_arrival(stop, ch, &tick);
        if (!ticked) break;
        platform_.note_capture();
        // Compared after the frame to see whether this very round lost one for memory.
        const uint64_t short_before = ch.lost.out_of_memory();
        // `just_tried` skips the attempt in the first round, since one was made right before the
        // loop.
        if (!source && !just_tried && !open_source(ch, &source)) return;
        just_tried = false;
        try {
            // No frame comes back when the rate setting leaves this tick out or when memory
            // failed; make_frame has done the counting in both cases.
            if (FramePtr frame = make_frame(ch, source.get(), tick)) route_frame(stop, ch, frame, when_full);
        } catch (const std::bad_alloc &e) {
            ch.lost.lose_for_memory("VI", "VI channel %d: a frame is dropped: no memory for it (%s)", ch.id, e.what());
        } catch (const std::exception &e) {
            ch.lost.lose("VI", "VI channel %d: a frame is dropped: %s", ch.id, e.what());
        }
        // Without a frame clock nothing else would slow a channel down that memory fails frame after
        // frame: it waits a moment before the next attempt.
        if (fps == 0 && !live && ch.lost.out_of_memory() != short_before) {
            std::unique_lock lock(ch.mutex);
            ch.pace.wait_for(lock, stop, kMemoryRetry, [] { return false; });
        }
    }
}

// True means that the loop may go on, not that a source exists: after a memory failure `*source`
// stays null and a later tick tries again. False is final for this thread.
bool ViModule::open_source(Channel &ch, std::unique_ptr<FrameSource> *source) {
    std::string error;
    try {
        std::unique_ptr<FrameSource> opened = open_frame_source(platform_.settings(), platform_.live_source(), &error);
        if (opened) {
            size_t frame_size = 0;
            std::string shape_note;
            {
                std::lock_guard lock(ch.mutex);
                const auto width = static_cast<uint32_t>(ch.attr.width);
                const auto height = static_cast<uint32_t>(ch.attr.height);
                frame_size = frame_bytes(width, height);
                shape_note = opened->shape_note(width, height);
            }
            if (!shape_note.empty()) platform_log(3, "VI", "VI channel %d: %s", ch.id, shape_note.c_str());
            // The first frames' buffers are made before the first tick, not while the first pictures are drawn.
            platform_.memory().reserve(frame_size, kReadyBuffers);
            *source = std::move(opened);
            return true;
        }
    } catch (const std::bad_alloc &) {
        return true;  // no source yet: the frames of the ticks until there is one are lost for memory
    } catch (const std::exception &e) {
        error = e.what();
    }
    // The file was usable at platform start; it has gone or changed since.
    platform_log(2, "VI", "VI channel %d captures nothing: video file \"%s\": %s", ch.id,
                 shown(platform_.settings().source_path, Shape::Address).c_str(), error.c_str());
    // Makes capturing() false, so the channel no longer counts as producing. The channel itself
    // stays enabled: the program must disable and enable it again to start a new attempt.
    ch.source_failed = true;
    return false;
}

bool ViModule::next_tick(std::stop_token stop, Channel &ch, FrameClock &clock, Tick *tick) {
    {
        std::unique_lock lock(ch.mutex);
        // The condition is always false, so only the tick's time or a stop request ends the wait,
        // not a stray wake-up. The channel's lock is free while it sleeps.
        ch.pace.wait_until(lock, stop, clock.next_tick(), [] { return false; });
    }
    if (stop.stop_requested()) return false;
    const uint64_t missed_before = clock.missed();
    tick->sequence = clock.take_tick(FrameClock::Clock::now());
    // No capture time from the source: make_frame reads the clock instead.
    tick->captured_at = 0;
    // The clock's count runs on, so the difference is what this one wait missed. The numbers
    // missed are those directly before the tick's own.
    count_missed(ch, tick->sequence, clock.missed() - missed_before);
    return true;
}

bool ViModule::next_picture(std::stop_token stop, Channel &ch, FrameSource &source, Tick *tick) {
    uint64_t missed = 0;
    if (!source.wait_for_picture(stop, &tick->captured_at, &missed)) return false;
    // Pictures that came while this channel was busy with the last one: dropped, and a gap in the
    // sequence numbers, as missed ticks are.
    tick->sequence = ch.next_sequence + missed;
    ch.next_sequence = tick->sequence + 1;
    count_missed(ch, tick->sequence, missed);
    return true;
}

// Stands in for next_picture while memory has not allowed a source. It looks every 20 ms whether
// the live source has a newer picture than at the start of the call. However many arrived in
// between, they make one tick and use one sequence number. Call it only with a live source.
bool ViModule::next_arrival(std::stop_token stop, Channel &ch, Tick *tick) {
    const LiveSource &live = *platform_.live_source();
    const uint64_t seen = live.newest();
    std::unique_lock lock(ch.mutex);
    while (live.newest() == seen && !stop.stop_requested()) {
        ch.pace.wait_for(lock, stop, kMemoryRetry, [] { return false; });
    }
    if (stop.stop_requested()) return false;
    tick->sequence = ch.next_sequence++;
    tick->captured_at = 0;
    return true;
}

// Enters missed ticks in the channel's totals, but only those whose frames the rate setting would
// have kept; the others would have produced nothing anyway. With `sequence` 12 and `missed` 2 it
// asks about 10 and 11, and if just one of them would be kept, it counts one.
void ViModule::count_missed(Channel &ch, uint64_t sequence, uint64_t missed) {
    if (missed == 0) return;
    int32_t src = 0, dst = 0;
    {
        std::lock_guard lock(ch.mutex);
        src = ch.attr.src_frame_rate;
        dst = ch.attr.dst_frame_rate;
    }
    Timeline *timeline = kestrum::timeline();
    const BlockName block("VI channel", ch.id);
    uint64_t kept = 0;
    for (uint64_t seq = sequence - missed; seq < sequence; ++seq) {
        if (!keep_frame(seq, src, dst)) continue;
        ++kept;
        if (timeline) timeline->drop(block, "missed tick", static_cast<int64_t>(seq));
    }
    // Counted as come in and as missed alike, so that what came in still equals what went out plus
    // what was lost.
    ch.flow.count_in(kept);
    ch.missed += kept;
}

// Makes the frame of one tick, or returns null when the tick is left out by the rate setting or
// memory is short.
FramePtr ViModule::make_frame(Channel &ch, FrameSource *source, const Tick &tick) {
    CameraChannelAttr attr;
    uint32_t wrap_lines = 0;
    {
        std::lock_guard lock(ch.mutex);
        // Copied in one go, so that a set_channel_attr running meanwhile cannot give the frame the
        // width of one setting and the height of another.
        attr = ch.attr;
        wrap_lines = ch.wrap.enable ? ch.wrap.line_count : 0;
    }
    if (!keep_frame(tick.sequence, attr.src_frame_rate, attr.dst_frame_rate)) {
        if (Timeline *timeline = kestrum::timeline()) {
            timeline->drop(BlockName("VI channel", ch.id), "decimated", static_cast<int64_t>(tick.sequence));
        }
        return nullptr;
    }
    // From here on the frame is the channel's: it goes out, is dropped, or is on its way at exit.
    ch.flow.count_in();

    if (!source) {
        ch.lost.lose_for_memory("VI", "VI channel %d: a frame is dropped: no memory for its source", ch.id);
        return nullptr;
    }
    // Taken before the buffer is allocated and the picture drawn, so the time those steps take
    // does not shift the timestamp.
    const int64_t captured_at = tick.captured_at ? tick.captured_at : monotonic_us();
    FramePtr frame = allocate_frame(platform_.memory(), static_cast<uint32_t>(attr.width),
                                    static_cast<uint32_t>(attr.height), static_cast<uint32_t>(attr.pixel_format));
    if (!frame) {
        ch.lost.lose_for_memory("VI", "VI channel %d: a frame is dropped: no memory for its %dx%d picture", ch.id,
                                attr.width, attr.height);
        return nullptr;
    }
    const int64_t started = slice_start();
    source->draw(tick.sequence, *frame);
    frame->pts_us = captured_at;
    // The 64-bit number is cut to 32 bits: after 4,294,967,295 the frame's number starts again at
    // 0, while the rate decision goes on with the full one.
    frame->sequence = static_cast<uint32_t>(tick.sequence);
    frame->wrap_lines = wrap_lines;
    frame->journey = next_journey();
    if (Timeline *timeline = kestrum::timeline()) {
        timeline->frame_work("capture", started, journey_mark(*frame), JourneyStep::First);
    }
    return frame;
}

// Sends one frame on its way. The saver is offered it first, whether or not the channel is bound,
// and under the channel's lock, so that stop_saving cannot take the saver away during the offer.
void ViModule::route_frame(std::stop_token stop, Channel &ch, const FramePtr &frame, WhenFull when_full) {
    {
        std::lock_guard lock(ch.mutex);
        if (ch.saver) ch.saver->offer(frame);
    }
    const BindPoint port{MOD_ID_VI, 0, ch.id};
    // Asked anew each time, because the program can bind or unbind while a frame is on its way.
    // The channel's lock is not held here.
    const auto unbound = [&] { return !platform_.is_bound_source(port); };
    const auto send = [&] {
        platform_.send_on(port, frame, when_full, stop);
        ch.flow.count_out(frame->pts_us);
    };
    // A frame kept for GetChnFrame counts out when the program gets it.
    if (!unbound()) {
        // Frames kept for GetChnFrame before the bind are stale by now: their memory goes back.
        ch.discarded += ch.unbound_frames.clear();
        send();
    } else if (when_full == WhenFull::Wait) {
        // Waits for GetChnFrame to make room, but not past a bind made meanwhile (a resolution
        // change unbinds and binds again): the frame then goes to the new destination.
        if (ch.unbound_frames.push_waiting_while(frame, stop, unbound)) return;
        // The wait ended without queuing the frame. Either a bind appeared, and the frame goes
        // there, or the channel is stopping, and it is only counted.
        if (!unbound()) {
            send();
        } else {
            count_not_handed_on(ch);
        }
    } else if (!ch.unbound_frames.push_dropping(frame)) {
        count_not_handed_on(ch);
    }
}

// Picks one of two counters for a frame that found no taker: `handed_at_exit` while the whole
// platform shuts down, `stopped` when just this channel was disabled. Either way the summary can
// account for it.
void ViModule::count_not_handed_on(Channel &ch) const {
    ++(platform_.stopping() ? ch.handed_at_exit : ch.stopped);
}

}  // namespace kestrum

// ---- The C interface ----

using kestrum::block_call;
using kestrum::Call;
using kestrum::filled_record;
using kestrum::record;
using kestrum::ViModule;

extern "C" {

// Like the functions below, this checks nothing itself: null pointers and bad numbers are turned
// into error codes by the module's method.
int32_t QM_MPI_VI_GetDevAttr(int32_t dev, CameraDeviceAttr *attr) {
    return block_call<ViModule>(Call::VI_GetDevAttr, {dev}, {record(attr)},
                                [&](ViModule &vi) { return vi.get_device_attr(dev, attr); });
}

int32_t QM_MPI_VI_SetDevAttr(int32_t dev, const CameraDeviceAttr *attr) {
    return block_call<ViModule>(Call::VI_SetDevAttr, {dev}, {record(attr)},
                                [&](ViModule &vi) { return vi.set_device_attr(dev, attr); });
}

int32_t QM_MPI_VI_GetDevIsEnable(int32_t dev) {
    return block_call<ViModule>(Call::VI_GetDevIsEnable, {dev}, {},
                                [&](ViModule &vi) { return vi.device_enabled(dev); });
}

int32_t QM_MPI_VI_EnableDev(int32_t dev) {
    return block_call<ViModule>(Call::VI_EnableDev, {dev}, {}, [&](ViModule &vi) { return vi.enable_device(dev); });
}

int32_t QM_MPI_VI_DisableDev(int32_t dev) {
    return block_call<ViModule>(Call::VI_DisableDev, {dev}, {}, [&](ViModule &vi) { return vi.disable_device(dev); });
}

int32_t QM_MPI_VI_SetDevBindPipe(int32_t dev, const CameraBindPipe *pipe) {
    return block_call<ViModule>(Call::VI_SetDevBindPipe, {dev}, {record(pipe)},
                                [&](ViModule &vi) { return vi.bind_pipe(dev, pipe); });
}

int32_t QM_MPI_VI_SetChnAttr(int32_t dev, int32_t chn, const CameraChannelAttr *attr) {
    return block_call<ViModule>(Call::VI_SetChnAttr, {dev, chn}, {record(attr)},
                                [&](ViModule &vi) { return vi.set_channel_attr(dev, chn, attr); });
}

int32_t QM_MPI_VI_EnableChn(int32_t dev, int32_t chn) {
    return block_call<ViModule>(Call::VI_EnableChn, {dev, chn}, {},
                                [&](ViModule &vi) { return vi.enable_channel(dev, chn); });
}

int32_t QM_MPI_VI_DisableChn(int32_t dev, int32_t chn) {
    return block_call<ViModule>(Call::VI_DisableChn, {dev, chn}, {},
                                [&](ViModule &vi) { return vi.disable_channel(dev, chn); });
}

// Each frame obtained here is to be given back through QM_MPI_VI_ReleaseChnFrame with the same
// channel; unreleased frames count against the channel's `buffer_count`.
int32_t QM_MPI_VI_GetChnFrame(int32_t dev, int32_t chn, CameraFrame *frame, int32_t wait_ms) {
    return block_call<ViModule>(Call::VI_GetChnFrame, {dev, chn, wait_ms}, {filled_record(frame)},
                                [&](ViModule &vi) { return vi.get_frame(dev, chn, frame, wait_ms); });
}

int32_t QM_MPI_VI_ReleaseChnFrame(int32_t dev, int32_t chn, const CameraFrame *frame) {
    return block_call<ViModule>(Call::VI_ReleaseChnFrame, {dev, chn}, {record(frame)},
                                [&](ViModule &vi) { return vi.release_frame(dev, chn, frame); });
}

int32_t QM_MPI_VI_SetChnWrapBufAttr(int32_t dev, int32_t chn, const CameraWrapAttr *attr) {
    return block_call<ViModule>(Call::VI_SetChnWrapBufAttr, {dev, chn}, {record(attr)},
                                [&](ViModule &vi) { return vi.set_wrap_attr(dev, chn, attr); });
}

// One call for both directions: `enable` 1 in the request starts the saving, 0 ends it and returns
// after the waiting frames are written.
int32_t QM_MPI_VI_ChnSaveFile(int32_t dev, int32_t chn, const SaveFileRequest *request) {
    return block_call<ViModule>(Call::VI_ChnSaveFile, {dev, chn}, {record(request)},
                                [&](ViModule &vi) { return vi.save_file(dev, chn, request); });
}

}  // extern "C"
