// A live camera: a network stream (KESTRUM_SOURCE=url:URL) or a capture device
// (device:FORMAT:NAME) that libavformat reads. It is opened once, at platform start, and shared by
// every camera channel: one reader thread decodes its pictures as they arrive, and each capturing
// channel takes the newest through a view of its own. When the input ends or fails, the channels get
// nothing until it is back, as from a sensor that stalls; the reader reconnects with a growing
// back-off, each failed attempt logged at level 4. Every wait ends at the platform's stop: opening,
// reading and reconnecting alike.
#pragma once

#include "frame_source.h"
#include "lost_frames.h"
#include "settings.h"

extern "C" {
#include <libavutil/rational.h>
}

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

struct AVDictionary;
struct AVFrame;
struct AVInputFormat;

namespace kestrum {

// KESTRUM_FPS over a live source: a picture that comes before its slot is dropped, so that the
// pictures kept are spread evenly. A picture up to a quarter interval early still takes its slot (a
// network's jitter); after a pause the slots start anew, so that no burst makes up for it.
class RateCap {
public:
    explicit RateCap(int fps) : period_us_(fps > 0 ? 1000000 / fps : 0) {}  // 0: keeps every picture
    bool keep(int64_t arrived_us);

private:
    int64_t period_us_;
    int64_t next_due_us_ = 0;
    bool started_ = false;
};

// An input that no clock of the world paces (a file, a synthetic picture) would come as fast as it
// decodes: its pictures are let through at the pace of their time stamps instead, from the first
// one on, however far apart they are. A picture whose time cannot pace it (it stands still, runs
// back, or is missing) comes one frame interval after the one before; so does one whose time
// jumps ahead by more than a second and by more than ten times the step before it, and the pace
// goes on from there. No two pictures come closer than the camera's fastest frames, a millisecond.
class TimestampPacer {
public:
    explicit TimestampPacer(int64_t frame_interval_us) : frame_interval_us_(frame_interval_us) {}

    // When the picture with this time stamp is due; `now_us` or earlier: at once.
    int64_t due_us(std::optional<int64_t> pts_us, int64_t now_us);

    // The last picture's own time could not pace it, and the frame interval did.
    bool paced_by_rate() const { return paced_by_rate_; }

private:
    int64_t frame_interval_us_;
    bool started_ = false;
    bool paced_by_rate_ = false;
    std::optional<int64_t> last_pts_us_;
    int64_t last_due_us_ = 0;
    int64_t last_step_us_ = 0;  // between the last two times that moved forward; 0: none yet
};

// Whether a stream's frame rate, as libavformat guesses it, is one: positive and not above the
// camera's fastest, 1000 a second (a stream whose times mix two clocks seems to have 90909).
bool is_frame_rate(AVRational rate);

// The time between two pictures at a stream's frame rate, or, where it has none, at the camera's
// `camera_fps` (the sensor's default where that is 0).
int64_t frame_interval_us(AVRational rate, int camera_fps);

// The source as the settings name it, for log lines: a URL's user name and password left out.
std::string live_source_label(const PlatformSettings &settings);

class LiveSource {
public:
    // Opens the input within the settings' time-out and starts reading it; null with `error` set
    // (the reason, without the source's name) when it cannot. A stop signal that the program
    // handles (SIGINT, SIGTERM, SIGHUP) ends the opening too. Without KESTRUM_FPS the camera
    // reports the stream's own rate (settings.fps), and passes every picture on.
    static std::unique_ptr<LiveSource> open(PlatformSettings &settings, std::string *error);
    ~LiveSource();
    LiveSource(const LiveSource &) = delete;
    LiveSource &operator=(const LiveSource &) = delete;

    // A camera channel's view: it waits for the pictures that arrive after it was made.
    std::unique_ptr<FrameSource> view();

    // True while the input is open and read; false from its loss until it is back.
    bool delivering() const { return delivering_.load(std::memory_order_acquire); }

    // Ends the reader; called once, at platform exit, after the channels stopped taking pictures.
    void stop();

    // e.g. "VI source url:rtsp://cam/main: frames received 312, kept 300, gaps 1, reconnects 1"; for the
    // stream of an SDP file, ", stray packets dropped N" after it.
    std::string summary() const;

    // A view's wait for a picture newer than number `*seen`: moves a reference to it into `picture`,
    // with its arrival time (microseconds of CLOCK_MONOTONIC) and how many pictures the view missed
    // since `*seen`. False when `stop` came first.
    bool take_newer(std::stop_token stop, uint64_t *seen, AVFrame *picture, int64_t *arrived_us, uint64_t *missed);
    uint64_t newest() const;

    struct Interrupt {
        std::atomic<bool> stopping{false};
        std::atomic<int64_t> deadline_us{INT64_MAX};   // CLOCK_MONOTONIC
        std::atomic<bool> ends_at_stop_signal{false};  // while a SignalWatch lives
        std::atomic<bool> redirect_refused{false};     // an RTSP server's redirect, while the input opens
    };

private:
    struct Input;
    explicit LiveSource(const PlatformSettings &settings);

    // Opens the input, its video stream and its decoder: the reader's input from then on.
    bool open_input(std::string *error);
    // The device's format exists (a URL's local file is checked as it is opened).
    bool check_source(const AVInputFormat **device, std::string *error) const;
    bool open_format(Input &in, const AVInputFormat *device, std::string *error);
    // The local file a URL names (an SDP description, whose stream an RtpInput then receives).
    bool open_local(Input &in, const std::string &path, AVDictionary **options, std::string *error);
    // A lavfi device's graph (KESTRUM_SOURCE's, or the `graph` option's, given in `graph`) opens
    // nothing by name.
    bool check_lavfi_graph(const AVDictionary *options, std::string *graph, std::string *error) const;
    bool open_decoder(Input &in, std::string *error);
    // libavformat's reason for a failed step, or the time-out that cut it short.
    std::string failure_reason(int code) const;
    void read_loop(std::stop_token stop);
    bool read_some(std::stop_token stop, std::string *why);
    // Passes on the pictures the decoder has ready, those of an input that nothing paces at their pace.
    void take_pictures(std::stop_token stop, int64_t now);
    void pace(std::stop_token stop, const AVFrame &picture);
    int64_t frame_interval_us(const Input &in) const;
    void publish(AVFrame *picture, int64_t arrived_us);
    void lose(const std::string &why);
    void reconnect(std::stop_token stop);
    void close_input();

    const PlatformSettings settings_;
    const std::string label_;
    const int64_t timeout_us_;
    const int64_t longest_retry_us_;

    Interrupt interrupt_;
    std::atomic<bool> delivering_{false};
    LostFrames lost_;
    // The reader thread's own, once it runs.
    std::unique_ptr<Input> input_;
    RateCap cap_;
    int64_t last_picture_us_ = 0;      // arrival of the last picture, kept or not, or the input's opening
    int64_t previous_picture_us_ = 0;  // arrival of the last picture; 0 before the first
    int64_t lost_at_us_ = 0;
    int64_t retry_delay_us_ = 0;
    uint64_t attempts_ = 0;     // reconnect attempts since the loss
    bool gap_counted_ = false;  // the current pause was counted already, at the loss
    bool told_paced_by_rate_ = false;

    std::atomic<uint64_t> stray_{0};         // datagrams dropped that were not the RTP stream's
    std::atomic<bool> receives_rtp_{false};  // the stream of an SDP file, received by the stand-in

    mutable std::mutex mutex_;  // guards what follows
    std::condition_variable_any arrived_;
    AVFrame *newest_ = nullptr;  // owned; a reference to the newest kept picture
    uint64_t newest_number_ = 0;
    int64_t newest_arrived_us_ = 0;
    uint64_t received_ = 0;
    uint64_t kept_ = 0;
    uint64_t gaps_ = 0;
    uint64_t reconnects_ = 0;

    std::jthread reader_;  // last: it starts once everything above is in place
};

}  // namespace kestrum
