#include "live_source.h"

#include "av_support.h"
#include "files.h"
#include "lavfi_graph.h"
#include "log.h"
#include "out_of_memory.h"
#include "rtp_input.h"
#include "shown.h"
#include "signal_watch.h"
#include "timeline.h"

extern "C" {
#include <libavdevice/avdevice.h>
#include <libavutil/avstring.h>
#include <libavutil/macros.h>
}

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <ctime>
#include <new>
#include <optional>
#include <string_view>
#include <vector>

namespace kestrum {
namespace {

// The back-off after a loss: 0.5 s, doubled up to KESTRUM_SOURCE_RETRY (2 s unless set), so that a
// camera that comes back is seen again within that long.
constexpr int64_t kFirstRetryUs = 500000;
constexpr int64_t kGapUs = 1000000;                          // a pause between two pictures counted as a gap
constexpr auto kDeviceRetry = std::chrono::milliseconds(5);  // a device with no picture ready yet
constexpr int kMaxFrameRate = 1000;                          // the camera's; a stream's above it is none
constexpr int64_t kShortestIntervalUs = 1000000 / kMaxFrameRate;
constexpr int64_t kLongestPaceUs = int64_t{3600} * 1000000;  // a picture is held back an hour at most
constexpr int kSdpMaxSize = 16383;                           // what libavformat reads of an SDP file
constexpr int kMostRedirects = 8;                            // as many as libavformat's HTTP follows

// What a network stream may open, nested opens included (an SDP file names its RTP ports, an HLS
// playlist its segments): network protocols only. The local file a user names (an SDP description)
// is read through a descriptor of the stand-in's own (DescriptorInput), so that "file" is on no list and
// nothing a server sends can lead to a local file.
constexpr std::string_view kStreamProtocols = "crypto,data,udp,rtp,srtp,tcp,tls,http,https,httpproxy,srt,rtmp,rtmps";

int64_t monotonic_us() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000000 + ts.tv_nsec / 1000;
}

// libavformat asks this between the steps of every blocking operation: a nonzero answer ends it.
int interrupted(void *opaque) {
    const auto &interrupt = *static_cast<const LiveSource::Interrupt *>(opaque);
    return interrupt.stopping.load(std::memory_order_acquire) ||
           interrupt.redirect_refused.load(std::memory_order_acquire) ||
           monotonic_us() > interrupt.deadline_us.load(std::memory_order_acquire) ||
           (interrupt.ends_at_stop_signal.load(std::memory_order_acquire) && SignalWatch::came() != 0);
}

// The capture device formats of the installed libavdevice, each under each of its names.
std::vector<std::string> device_format_names(const AVInputFormat *format) {
    std::vector<std::string> names;
    std::string_view all(format->name);
    while (!all.empty()) {
        const size_t comma = all.find(',');
        names.emplace_back(all.substr(0, comma));
        all = comma == all.npos ? std::string_view() : all.substr(comma + 1);
    }
    return names;
}

// The local file a URL names, if it names one: a path ("stream.sdp", "/srv/cam.sdp") or "file:PATH".
std::optional<std::string> local_path(const std::string &url) {
    if (url.starts_with("file:")) return url.substr(5);
    const size_t colon = url.find(':');
    if (colon == std::string::npos || url.find('/') < colon) return url;
    return std::nullopt;
}

bool is_stream_protocol(std::string_view name) {
    for (std::string_view rest = kStreamProtocols; !rest.empty();) {
        const size_t comma = rest.find(',');
        if (rest.substr(0, comma) == name) return true;
        rest = comma == rest.npos ? std::string_view() : rest.substr(comma + 1);
    }
    return false;
}

// Every input that libavformat opens on a network stream's behalf (an HLS playlist's segments) comes
// through open_nested: one that is not a network input is refused, and the first refused is kept, to
// say why the stream failed.
struct NestedOpens {
    int (*open_default)(AVFormatContext *, AVIOContext **, const char *, int, AVDictionary **) = nullptr;
    std::string refused;  // the input refused, as messages show it
};

int open_nested(AVFormatContext *format, AVIOContext **io, const char *url, int flags, AVDictionary **options) {
    auto &nested = *static_cast<NestedOpens *>(format->opaque);
    const char *protocol = avio_find_protocol_name(url);
    if (protocol && is_stream_protocol(protocol)) return nested.open_default(format, io, url, flags, options);
    try {
        if (nested.refused.empty()) nested.refused = shown(url, Shape::Address);
    } catch (const std::bad_alloc &) {
        // The refusal stands; only its reason is not told.
    }
    return AVERROR(EPERM);
}

// The SDP description a local file holds, when libavformat would read it as one; else nothing, and
// the file is read again from its start.
std::optional<std::string> sdp_description(DescriptorInput &local, const std::string &path) {
    std::string text(kSdpMaxSize + AVPROBE_PADDING_SIZE, '\0');
    const int size = avio_read(local.io(), reinterpret_cast<unsigned char *>(text.data()), kSdpMaxSize);
    avio_seek(local.io(), 0, SEEK_SET);
    if (size <= 0) return std::nullopt;
    AVProbeData probe{};
    probe.filename = path.c_str();
    probe.buf = reinterpret_cast<unsigned char *>(text.data());
    probe.buf_size = size;
    const AVInputFormat *format = av_probe_input_format(&probe, 1);
    if (!format || std::string_view(format->name) != "sdp") return std::nullopt;
    text.resize(static_cast<size_t>(size));
    return text;
}

// Why a network stream failed, when it was for an input it named that it may not open.
std::string refused_input_reason(const NestedOpens &nested) {
    return "it leads to \"" + nested.refused + "\", which is not a network input: refused";
}

// A file is read faster than it plays, whether it comes from the disk or over the network (a server
// that takes no ranges still gives its length), and so is a synthetic picture (lavfi). An SDP file only
// describes the stream: its pictures come by RTP, as their sender sends them.
bool nothing_paces(const AVFormatContext &format) {
    const std::string_view name = format.iformat->name;
    if (name == "lavfi") return true;
    if (name == "sdp" || !format.pb) return false;
    return (format.pb->seekable & AVIO_SEEKABLE_NORMAL) || avio_size(format.pb) >= 0;
}

bool is_rtsp(std::string_view url) {
    const size_t colon = url.find(':');
    if (colon == url.npos) return false;
    const std::string scheme(url.substr(0, colon));
    return av_strcasecmp(scheme.c_str(), "rtsp") == 0 || av_strcasecmp(scheme.c_str(), "rtsps") == 0;
}

// Where an RTSP server redirects the camera. libavformat follows each redirect of an RTSP server to
// whatever URL it names, without end (a loop of them was "no answer within 5 s", one to a file
// "Invalid data found when processing input"), and tells of each only in a line of its log: heard
// here, a redirect to anything but an RTSP stream, or one too many, ends the opening (through the
// interrupt callback) with a reason that says so.
class RedirectWatch : public LibraryListener {
public:
    RedirectWatch(const AVFormatContext *format, std::atomic<bool> &refused) : format_(format), refused_(refused) {}

    void heard(void *context, const char *format, va_list args) noexcept override {
        if (context != format_ || std::strcmp(format, "Status %d: Redirecting to %s\n") != 0) return;
        va_list copy;
        va_copy(copy, args);
        va_arg(copy, int);
        const char *url = va_arg(copy, const char *);
        va_end(copy);
        ++redirects_;
        const std::string_view to = url ? url : "";
        if (!is_rtsp(to)) {
            not_rtsp_ = true;
            try {
                target_ = shown(to, Shape::Address);
            } catch (const std::bad_alloc &) {
                // The refusal stands; only where it led is not told.
            }
        }
        if (not_rtsp_ || redirects_ > kMostRedirects) refused_.store(true, std::memory_order_release);
    }

    // Why the opening was ended, or nothing.
    std::string reason() const {
        if (not_rtsp_) return "it redirects to \"" + target_ + "\", which is not an RTSP stream: refused";
        if (redirects_ > kMostRedirects)
            return "it redirects in a loop: more than " + std::to_string(kMostRedirects) + " redirects";
        return {};
    }

private:
    const AVFormatContext *format_;
    std::atomic<bool> &refused_;
    int redirects_ = 0;
    bool not_rtsp_ = false;
    std::string target_;
};

// Capture devices come with libavdevice, which brings some fifty libraries of its own (filters, speech
// synthesis, audio servers): it is loaded when a device is the camera, not by every program.
struct DeviceLibrary {
    const AVInputFormat *(*next_video_input)(const AVInputFormat *) = nullptr;
    std::string error;  // why it cannot be used
};

const DeviceLibrary &device_library() {
    static const DeviceLibrary library = [] {
        DeviceLibrary lib;
        void *handle = dlopen("libavdevice.so." AV_STRINGIFY(LIBAVDEVICE_VERSION_MAJOR), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            lib.error = dlerror();
            return lib;
        }
        // Kept loaded: the devices it registers stay in libavformat's lists.
        const auto register_all = reinterpret_cast<void (*)()>(dlsym(handle, "avdevice_register_all"));
        lib.next_video_input = reinterpret_cast<const AVInputFormat *(*)(const AVInputFormat *)>(
            dlsym(handle, "av_input_video_device_next"));
        if (!register_all || !lib.next_video_input) {
            lib.error = "libavdevice lacks its functions";
            lib.next_video_input = nullptr;
            return lib;
        }
        register_all();
        return lib;
    }();
    return library;
}

const AVInputFormat *find_device_format(const DeviceLibrary &library, const std::string &name, std::string *known) {
    const AVInputFormat *found = nullptr;
    for (const AVInputFormat *f = nullptr; (f = library.next_video_input(f));) {
        for (const std::string &n : device_format_names(f)) {
            if (n == name) found = f;
            *known += (known->empty() ? "" : ", ") + n;
        }
    }
    return found;
}

}  // namespace

struct LiveSource::Input {
    DescriptorInput local;          // before `format`, which reads through it: closed after it
    std::unique_ptr<RtpInput> rtp;  // an SDP file's stream; before `format`, which reads through it
    NestedOpens nested;
    FormatPtr format;
    CodecPtr codec;
    PacketPtr packet{av_packet_alloc()};
    AvFramePtr decoded{av_frame_alloc()};
    int stream = -1;
    std::optional<TimestampPacer> pacer;  // for an input that nothing paces
};

bool RateCap::keep(int64_t arrived_us) {
    if (period_us_ == 0) return true;
    const int64_t slack = period_us_ / 4;
    if (started_ && arrived_us < next_due_us_ - slack) return false;
    // The first picture, and the first after a pause of more than a slot, set the slots anew.
    const bool anew = !started_ || arrived_us >= next_due_us_ + period_us_;
    next_due_us_ =
        anew ? arrived_us + period_us_ : std::max(next_due_us_ + period_us_, arrived_us + period_us_ - slack);
    started_ = true;
    return true;
}

int64_t TimestampPacer::due_us(std::optional<int64_t> pts_us, int64_t now_us) {
    constexpr int64_t kJumpUs = 1000000;
    if (!started_) {
        started_ = true;
        last_pts_us_ = pts_us;
        last_due_us_ = now_us;
        return now_us;
    }
    int64_t step = 0;
    const bool has_step = pts_us && last_pts_us_ && !__builtin_sub_overflow(*pts_us, *last_pts_us_, &step);
    paced_by_rate_ = !pts_us || (has_step && step <= 0);
    int64_t wait = frame_interval_us_;
    if (has_step && step > 0) {
        const int64_t usual = last_step_us_ > 0 ? last_step_us_ : frame_interval_us_;
        if (step <= kJumpUs || step / 10 <= usual) wait = step;
        last_step_us_ = step;
    }
    // Times closer than the camera's fastest frames (a clock read as another) do not pace faster.
    wait = std::max(wait, kShortestIntervalUs);
    if (pts_us) last_pts_us_ = pts_us;
    if (__builtin_add_overflow(last_due_us_, wait, &last_due_us_)) last_due_us_ = INT64_MAX;
    return last_due_us_;
}

bool is_frame_rate(AVRational rate) {
    return rate.num > 0 && rate.den > 0 && av_cmp_q(rate, AVRational{kMaxFrameRate, 1}) <= 0;
}

int64_t frame_interval_us(AVRational rate, int camera_fps) {
    if (is_frame_rate(rate)) return av_rescale(1000000, rate.den, rate.num);
    return 1000000 / (camera_fps > 0 ? camera_fps : PlatformSettings{}.fps);
}

// ---- A camera channel's view ----

namespace {

class LiveView : public FrameSource {
public:
    explicit LiveView(LiveSource &source) : source_(source), seen_(source.newest()) {
        if (!picture_) throw std::bad_alloc();
    }

    bool paced_by_arrival() const override { return true; }

    bool wait_for_picture(std::stop_token stop, int64_t *arrived_us, uint64_t *missed) override {
        return picture_ && source_.take_newer(stop, &seen_, picture_.get(), arrived_us, missed);
    }

    void draw(uint64_t, Frame &frame) override { converter_.convert(*picture_, frame); }

private:
    LiveSource &source_;
    uint64_t seen_;
    AvFramePtr picture_{av_frame_alloc()};
    PictureConverter converter_;
};

}  // namespace

// ---- The source ----

std::string live_source_label(const PlatformSettings &settings) {
    if (settings.source == CameraSource::Device)
        return shown("device:" + settings.device_format + ":" + settings.source_path, Shape::Source);
    return shown("url:" + settings.source_path, Shape::Source);
}

LiveSource::LiveSource(const PlatformSettings &settings)
    : settings_(settings),
      label_(live_source_label(settings)),
      timeout_us_(int64_t{settings.source_timeout_s} * 1000000),
      longest_retry_us_(int64_t{settings.source_retry_s} * 1000000),
      cap_(settings.fps_given ? settings.fps : 0),
      newest_(av_frame_alloc()) {}

LiveSource::~LiveSource() {
    stop();
    av_frame_free(&newest_);
}

std::unique_ptr<LiveSource> LiveSource::open(PlatformSettings &settings, std::string *error) {
    silence_libraries();
    std::unique_ptr<LiveSource> source(new LiveSource(settings));
    if (!source->newest_) {
        *error = "out of memory";
        return nullptr;
    }
    {
        // The program cannot act on its stop signal before QM_MPI_SYS_Init returns: the opening
        // ends at it, as at the time-out.
        const SignalWatch watch;
        source->interrupt_.ends_at_stop_signal.store(true, std::memory_order_release);
        const int64_t started = slice_start();
        const bool opened = source->open_input(error);
        source->interrupt_.ends_at_stop_signal.store(false, std::memory_order_release);
        if (Timeline *timeline = kestrum::timeline())
            timeline->source_opened(source->label_, 0, started, opened ? "" : *error);
        if (!opened) return nullptr;
    }
    if (!settings.fps_given) {
        const Input &in = *source->input_;
        const AVRational rate = av_guess_frame_rate(in.format.get(), in.format->streams[in.stream], nullptr);
        if (is_frame_rate(rate)) settings.fps = std::max(1, static_cast<int>(std::lround(av_q2d(rate))));
    }
    source->reader_ = start_thread({"live source reader", -1, "thread"},
                                   [s = source.get()](std::stop_token stop) { s->read_loop(stop); });
    return source;
}

bool LiveSource::open_input(std::string *error) {
    auto in = std::make_unique<Input>();
    if (!in->packet || !in->decoded) {
        *error = "out of memory";
        return false;
    }
    const AVInputFormat *device = nullptr;
    if (!check_source(&device, error) || !open_format(*in, device, error) || !open_decoder(*in, error)) return false;
    if (nothing_paces(*in->format)) in->pacer.emplace(frame_interval_us(*in));
    input_ = std::move(in);
    last_picture_us_ = monotonic_us();
    delivering_.store(true, std::memory_order_release);
    return true;
}

bool LiveSource::check_source(const AVInputFormat **device, std::string *error) const {
    if (settings_.source == CameraSource::Url) return true;
    const DeviceLibrary &library = device_library();
    if (!library.next_video_input) {
        *error = "capture devices need libavdevice: " + library.error;
        return false;
    }
    std::string known;
    *device = find_device_format(library, settings_.device_format, &known);
    if (!*device) {
        *error =
            "no capture device format \"" + shown(settings_.device_format, Shape::Word) + "\"; there are: " + known;
        return false;
    }
    return true;
}

bool LiveSource::check_lavfi_graph(const AVDictionary *options, std::string *graph, std::string *error) const {
    if (av_dict_get(options, "graph_file", nullptr, 0)) {
        // Its file would be read unchecked and without the time-out; the graph itself is as good.
        *error =
            "KESTRUM_SOURCE_OPTIONS: graph_file is not taken; name the graph in KESTRUM_SOURCE as device:lavfi:GRAPH";
        return false;
    }
    const AVDictionaryEntry *option = av_dict_get(options, "graph", nullptr, 0);
    *graph = option ? option->value : settings_.source_path;
    *error = lavfi_graph_refusal(*graph);
    return error->empty();
}

std::string LiveSource::failure_reason(int code) const {
    if (interrupt_.ends_at_stop_signal.load(std::memory_order_acquire) && SignalWatch::came() != 0)
        return "stopped by signal " + std::to_string(SignalWatch::came());
    // A step that the time-out cut short may report anything (an RTSP reply cut off is "invalid data").
    // AVERROR_EXIT comes from the time-out alone when the platform is not stopping, also where
    // libavformat kept it from an earlier step that the time-out cut short.
    const bool timed_out =
        !interrupt_.stopping.load(std::memory_order_acquire) &&
        (code == AVERROR_EXIT || monotonic_us() > interrupt_.deadline_us.load(std::memory_order_acquire));
    return timed_out ? "no answer within " + std::to_string(settings_.source_timeout_s) + " s" : av_error_text(code);
}

bool LiveSource::open_format(Input &in, const AVInputFormat *device, std::string *error) {
    AVDictionary *options = nullptr;
    if (!settings_.source_options.empty() &&
        av_dict_parse_string(&options, settings_.source_options.c_str(), "=", ",", 0) < 0) {
        av_dict_free(&options);
        *error = "KESTRUM_SOURCE_OPTIONS is not a list of KEY=VALUE separated by commas";
        return false;
    }
    std::string graph;  // a lavfi device's
    if (device && std::string_view(device->name) == "lavfi" && !check_lavfi_graph(options, &graph, error)) {
        av_dict_free(&options);
        return false;
    }
    if (!device)
        av_dict_set(&options, "protocol_whitelist", std::string(kStreamProtocols).c_str(), AV_DICT_DONT_OVERWRITE);
    const std::optional<std::string> path = device ? std::nullopt : local_path(settings_.source_path);
    if (path && !open_local(in, *path, &options, error)) {
        av_dict_free(&options);
        return false;
    }
    // The stream's first pictures as they come, not a second of them held back to measure its rate.
    av_dict_set(&options, "fpsprobesize", "0", AV_DICT_DONT_OVERWRITE);

    AVFormatContext *format = avformat_alloc_context();
    if (!format) {
        av_dict_free(&options);
        *error = "out of memory";
        return false;
    }
    format->interrupt_callback = {&interrupted, &interrupt_};
    if (!device) {
        format->pb = in.rtp ? in.rtp->io() : in.local.io();  // null but for a local file
        in.nested.open_default = format->io_open;
        format->io_open = &open_nested;
        format->opaque = &in.nested;
    }
    // A device without a picture ready answers at once, so that a stalled one cannot hold the reader.
    if (device) format->flags |= AVFMT_FLAG_NONBLOCK;
    interrupt_.deadline_us.store(monotonic_us() + timeout_us_, std::memory_order_release);
    const AVInputFormat *named = in.rtp ? av_find_input_format("sdp") : device;
    RedirectWatch redirects(format, interrupt_.redirect_refused);
    int ret = 0;
    {
        const ListeningToLibraries listening(redirects);
        ret = avformat_open_input(&format, settings_.source_path.c_str(), named, &options);
    }
    interrupt_.redirect_refused.store(false, std::memory_order_release);
    const DictionaryPtr unused(options);
    if (ret < 0) {  // libavformat freed the context
        // libavfilter's own reason for a graph it does not take names nothing ("Option not found").
        const std::string unknown = graph.empty() ? std::string() : lavfi_graph_unknown_name(graph);
        const std::string redirect = redirects.reason();
        *error = "cannot open it: " + (!in.nested.refused.empty() ? refused_input_reason(in.nested)
                                       : !redirect.empty()        ? redirect
                                       : !unknown.empty()         ? unknown
                                                                  : failure_reason(ret));
        return false;
    }
    in.format.reset(format);
    if (in.rtp) in.rtp->receive();
    if (const AVDictionaryEntry *e = av_dict_get(unused.get(), "", nullptr, AV_DICT_IGNORE_SUFFIX)) {
        *error = "KESTRUM_SOURCE_OPTIONS: it has no option \"" + shown(e->key, Shape::Word) + "\"";
        return false;
    }
    if ((ret = avformat_find_stream_info(format, nullptr)) < 0) {
        *error = "cannot read its streams: " +
                 (in.nested.refused.empty() ? failure_reason(ret) : refused_input_reason(in.nested));
        return false;
    }
    return true;
}

bool LiveSource::open_local(Input &in, const std::string &path, AVDictionary **options, std::string *error) {
    if (!in.local.open(path, error)) return false;
    const std::optional<std::string> sdp = sdp_description(in.local, path);
    if (!sdp) return true;
    for (const char *key : {"sdp_flags", "localaddr"}) {
        if (av_dict_get(*options, key, nullptr, 0)) {
            *error = std::string("KESTRUM_SOURCE_OPTIONS: ") + key +
                     " is not taken for an SDP file; the stand-in receives its stream itself";
            return false;
        }
    }
    int receive_buffer = 0;
    if (const AVDictionaryEntry *e = av_dict_get(*options, "buffer_size", nullptr, 0)) {
        const std::optional<int64_t> bytes = parse_whole_number(e->value, 0, INT_MAX);
        if (!bytes) {
            *error = "KESTRUM_SOURCE_OPTIONS: buffer_size is not a whole number of bytes";
            return false;
        }
        receive_buffer = static_cast<int>(*bytes);
    }
    in.rtp = std::make_unique<RtpInput>(AVIOInterruptCB{&interrupted, &interrupt_}, stray_);
    if (!in.rtp->open(*sdp, receive_buffer, error)) return false;
    av_dict_set(options, "sdp_flags", "custom_io", 0);
    receives_rtp_.store(true, std::memory_order_release);
    return true;
}

bool LiveSource::open_decoder(Input &in, std::string *error) {
    const AVCodec *decoder = nullptr;
    in.stream = av_find_best_stream(in.format.get(), AVMEDIA_TYPE_VIDEO, -1, -1, &decoder, 0);
    if (in.stream == AVERROR_STREAM_NOT_FOUND) {
        *error = "it has no video";
        return false;
    }
    if (in.stream < 0 || !decoder) {
        *error = "no decoder for its video";
        return false;
    }
    in.codec.reset(avcodec_alloc_context3(decoder));
    if (!in.codec) {
        *error = "out of memory";
        return false;
    }
    // One decoding thread: pictures come out as their packets go in, without a pipeline's delay.
    in.codec->thread_count = 1;
    int ret = avcodec_parameters_to_context(in.codec.get(), in.format->streams[in.stream]->codecpar);
    if (ret >= 0) ret = avcodec_open2(in.codec.get(), decoder, nullptr);
    if (ret < 0) {
        *error = std::string("cannot start its ") + decoder->name + " decoder: " + av_error_text(ret);
        return false;
    }
    return true;
}

void LiveSource::close_input() {
    // Closing may still talk to the server (an RTSP teardown): within the time-out, like any step.
    interrupt_.deadline_us.store(monotonic_us() + timeout_us_, std::memory_order_release);
    input_.reset();
}

std::unique_ptr<FrameSource> LiveSource::view() {
    return std::make_unique<LiveView>(*this);
}

uint64_t LiveSource::newest() const {
    std::lock_guard lock(mutex_);
    return newest_number_;
}

void LiveSource::stop() {
    interrupt_.stopping.store(true, std::memory_order_release);
    reader_.request_stop();
    if (reader_.joinable()) reader_.join();
    input_.reset();
    delivering_.store(false, std::memory_order_release);
}

void LiveSource::read_loop(std::stop_token stop) {
    while (!stop.stop_requested()) {
        try {
            std::string why;
            if (!input_) {
                reconnect(stop);
            } else if (!read_some(stop, &why) && !stop.stop_requested()) {
                lose(why);
            }
        } catch (const std::exception &e) {
            // Memory ran out: what was being read is lost, and the reader tries again a moment later.
            lost_.lose("VI", "VI source %s: a picture is lost: %s", label_.c_str(), e.what());
            std::unique_lock lock(mutex_);
            arrived_.wait_for(lock, stop, kDeviceRetry, [] { return false; });
        }
    }
}

bool LiveSource::read_some(std::stop_token stop, std::string *why) {
    Input &in = *input_;
    const int64_t deadline = last_picture_us_ + timeout_us_;
    interrupt_.deadline_us.store(deadline, std::memory_order_release);
    const std::string silence = "no picture for " + std::to_string(settings_.source_timeout_s) + " s";
    const int ret = av_read_frame(in.format.get(), in.packet.get());
    const int64_t now = monotonic_us();
    if (std::string sender; in.rtp && in.rtp->take_first_stray(&sender)) {
        platform_log(3, "VI",
                     "VI source %s: packets that are not its stream's are dropped and counted, the first from %s",
                     label_.c_str(), sender.c_str());
    }
    if (ret == AVERROR(EAGAIN)) {
        std::this_thread::sleep_for(kDeviceRetry);
    } else if (ret < 0) {
        if (ret == AVERROR_EOF) {
            // The decoder still holds the stream's last pictures (those that B-frames delay).
            avcodec_send_packet(in.codec.get(), nullptr);
            take_pictures(stop, now);
        }
        // Only the time-out ends a read with AVERROR_EXIT (a loss at the stop is not told), also where
        // libavformat kept it from an earlier read that the time-out cut short.
        const bool timed_out = ret == AVERROR_EXIT || now > deadline;
        *why = !in.nested.refused.empty() ? refused_input_reason(in.nested)
               : ret == AVERROR_EOF       ? "the stream ended"
               : timed_out                ? silence
                                          : av_error_text(ret);
        return false;
    } else if (in.packet->stream_index != in.stream) {
        av_packet_unref(in.packet.get());
    } else {
        // A damaged packet is skipped, as a decoder on a lossy network must.
        avcodec_send_packet(in.codec.get(), in.packet.get());
        av_packet_unref(in.packet.get());
        take_pictures(stop, now);
    }
    // Packets that never make a picture (another stream only, or undecodable data) are no camera.
    if (now - last_picture_us_ > timeout_us_) {
        *why = silence;
        return false;
    }
    return true;
}

void LiveSource::take_pictures(std::stop_token stop, int64_t now) {
    Input &in = *input_;
    while (avcodec_receive_frame(in.codec.get(), in.decoded.get()) >= 0) {
        if (!in.pacer) {
            publish(in.decoded.get(), now);
            continue;
        }
        pace(stop, *in.decoded);
        publish(in.decoded.get(), monotonic_us());
    }
}

void LiveSource::pace(std::stop_token stop, const AVFrame &picture) {
    Input &in = *input_;
    std::optional<int64_t> pts_us;
    if (picture.best_effort_timestamp != AV_NOPTS_VALUE) {
        pts_us = av_rescale_q(picture.best_effort_timestamp, in.format->streams[in.stream]->time_base,
                              AVRational{1, 1000000});
    }
    const int64_t now = monotonic_us();
    const int64_t due = in.pacer->due_us(pts_us, now);
    if (in.pacer->paced_by_rate() && !told_paced_by_rate_) {
        told_paced_by_rate_ = true;
        platform_log(3, "VI", "VI source %s: %s; paced at its frame rate, %.3g a second", label_.c_str(),
                     pts_us ? "the times of its pictures do not move forward" : "its pictures carry no times",
                     1e6 / static_cast<double>(std::max<int64_t>(frame_interval_us(in), 1)));
    }
    if (due <= now) return;
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, stop, std::chrono::microseconds(std::min(due - now, kLongestPaceUs)), [] { return false; });
}

int64_t LiveSource::frame_interval_us(const Input &in) const {
    return kestrum::frame_interval_us(av_guess_frame_rate(in.format.get(), in.format->streams[in.stream], nullptr),
                                      settings_.fps);
}

void LiveSource::publish(AVFrame *picture, int64_t arrived_us) {
    const bool paused = previous_picture_us_ != 0 && arrived_us - previous_picture_us_ >= kGapUs;
    previous_picture_us_ = last_picture_us_ = arrived_us;
    const bool keep = cap_.keep(arrived_us);
    {
        std::lock_guard lock(mutex_);
        ++received_;
        if (paused && !gap_counted_) ++gaps_;
        gap_counted_ = false;
        if (keep) {
            ++kept_;
            av_frame_unref(newest_);
            av_frame_move_ref(newest_, picture);
            ++newest_number_;
            newest_arrived_us_ = arrived_us;
        }
    }
    if (keep) {
        arrived_.notify_all();
    } else {
        av_frame_unref(picture);
    }
}

bool LiveSource::take_newer(std::stop_token stop, uint64_t *seen, AVFrame *picture, int64_t *arrived_us,
                            uint64_t *missed) {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (!arrived_.wait(lock, stop, [&] { return newest_number_ > *seen; })) return false;
        *missed = newest_number_ - *seen - 1;
        *seen = newest_number_;
        *arrived_us = newest_arrived_us_;
        av_frame_unref(picture);
        if (av_frame_ref(picture, newest_) >= 0) return true;
        // No memory for the picture's description: this channel misses it and waits for the next.
        lost_.lose_for_memory("VI", "VI source %s: a picture is lost: no memory for it", label_.c_str());
    }
}

void LiveSource::lose(const std::string &why) {
    if (Timeline *timeline = kestrum::timeline()) timeline->drop("live source reader", "source lost", -1);
    close_input();
    delivering_.store(false, std::memory_order_release);
    lost_at_us_ = monotonic_us();
    retry_delay_us_ = std::min(kFirstRetryUs, longest_retry_us_);
    attempts_ = 0;
    {
        std::lock_guard lock(mutex_);
        if (!gap_counted_) ++gaps_;
        gap_counted_ = true;
    }
    platform_log(3, "VI", "VI source %s lost: %s; reconnecting", label_.c_str(), why.c_str());
}

void LiveSource::reconnect(std::stop_token stop) {
    {
        std::unique_lock lock(mutex_);
        arrived_.wait_for(lock, stop, std::chrono::microseconds(retry_delay_us_), [] { return false; });
    }
    if (stop.stop_requested()) return;
    ++attempts_;
    const int64_t started = slice_start();
    std::string why;
    if (!open_input(&why)) {
        if (stop.stop_requested()) return;
        if (Timeline *timeline = kestrum::timeline()) timeline->source_opened(label_, attempts_, started, why);
        retry_delay_us_ = std::min(retry_delay_us_ * 2, longest_retry_us_);
        platform_log(4, "VI", "VI source %s: reconnect attempt %llu failed: %s; next in %.1f s", label_.c_str(),
                     static_cast<unsigned long long>(attempts_), why.c_str(),
                     static_cast<double>(retry_delay_us_) / 1e6);
        return;
    }
    if (Timeline *timeline = kestrum::timeline()) timeline->source_opened(label_, attempts_, started, "");
    {
        std::lock_guard lock(mutex_);
        ++reconnects_;
    }
    platform_log(3, "VI", "VI source %s is back after %.1f s, at reconnect attempt %llu", label_.c_str(),
                 static_cast<double>(monotonic_us() - lost_at_us_) / 1e6, static_cast<unsigned long long>(attempts_));
}

std::string LiveSource::summary() const {
    std::lock_guard lock(mutex_);
    std::string line = "VI source " + label_ + ": frames received " + std::to_string(received_) + ", kept " +
                       std::to_string(kept_) + ", gaps " + std::to_string(gaps_) + ", reconnects " +
                       std::to_string(reconnects_);
    if (receives_rtp_.load(std::memory_order_acquire))
        line += ", stray packets dropped " + std::to_string(stray_.load(std::memory_order_relaxed));
    return line;
}

}  // namespace kestrum
