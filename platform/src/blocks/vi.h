// Camera input: device 0 and its channels. Each enabled channel captures frames from the test
// pattern or a video file at the sensor frame rate, or from a live stream or capture device as its
// pictures arrive (KESTRUM_SOURCE), and hands them to what it is bound to, or keeps them for
// QM_MPI_VI_GetChnFrame when it is bound to nothing. A channel may capture in wrap-buffer mode, and
// may be saved, frame by frame, to a file under the platform's root.
#pragma once

#include "bounded_queue.h"
#include "flow_counters.h"
#include "frame.h"
#include "lost_frames.h"
#include "module.h"
#include "pipeline_graph.h"
#include "save_file.h"

#include <kestrum/kestrum_vi.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace kestrum {

class FrameClock;
class FrameSource;
class Platform;

class ViModule : public Module {
public:
    static constexpr int32_t kModuleId = MOD_ID_VI;

    explicit ViModule(Platform &platform);
    ~ViModule() override;

    int32_t get_device_attr(int32_t dev, CameraDeviceAttr *attr) const;
    int32_t set_device_attr(int32_t dev, const CameraDeviceAttr *attr);
    int32_t device_enabled(int32_t dev) const;
    int32_t enable_device(int32_t dev);
    int32_t disable_device(int32_t dev);
    int32_t bind_pipe(int32_t dev, const CameraBindPipe *pipe);
    int32_t set_channel_attr(int32_t dev, int32_t chn, const CameraChannelAttr *attr);
    int32_t enable_channel(int32_t dev, int32_t chn);
    int32_t disable_channel(int32_t dev, int32_t chn);
    int32_t get_frame(int32_t dev, int32_t chn, CameraFrame *frame, int32_t wait_ms);
    int32_t release_frame(int32_t dev, int32_t chn, const CameraFrame *frame);
    // The frame lent to the program under this memory block handle, or null.
    FramePtr lent_frame(uint32_t mb_handle) const;
    int32_t set_wrap_attr(int32_t dev, int32_t chn, const CameraWrapAttr *attr);
    int32_t save_file(int32_t dev, int32_t chn, const SaveFileRequest *request);

    int32_t check_port(const BindPoint &port, PortRole role) const override;
    bool produces(const BindPoint &port) const override;
    void stop() override;
    void list_unreleased(std::vector<std::string> &out) const override;
    void summarize(std::vector<ChannelSummary> &out) const override;
    void mark_started() override;
    void describe(PipelineGraph &graph) const override;

private:
    struct Channel {
        explicit Channel(int32_t channel_id) : id(channel_id) {
            // The frames kept for GetChnFrame, which the program takes.
            unbound_frames.name_for_timeline("VI channel " + std::to_string(id) + " frames");
        }
        const int32_t id;
        mutable std::mutex mutex;  // guards the members up to `capture`
        CameraChannelAttr attr{};
        CameraWrapAttr wrap{};  // enable 0: whole frames
        bool configured = false;
        bool enabled = false;
        std::atomic<bool> source_failed{false};  // its capture thread ended: the source could not be used
        std::map<uint32_t, FramePtr> lent;
        std::unique_ptr<FrameSaver> saver;  // while a save-file request is on
        std::condition_variable_any pace;
        std::jthread capture;
        BoundedQueue<FramePtr> unbound_frames;
        FlowCounters flow;           // over the platform's life
        LostFrames lost;             // not captured for want of memory
        uint64_t next_sequence = 0;  // of a live source's next picture; the capture thread's own
        // Over the platform's life, for the summary: ticks missed while a frame was being made, frames
        // kept for GetChnFrame and let go when the channel was bound, frames on their way when it was
        // disabled, and at exit (those kept for GetChnFrame, and one the capture thread was handing on).
        std::atomic<uint64_t> missed{0};
        std::atomic<uint64_t> discarded{0};
        std::atomic<uint64_t> stopped{0};
        std::atomic<uint64_t> kept_at_exit{0};
        std::atomic<uint64_t> handed_at_exit{0};
        std::atomic<uint64_t> taken{0};  // frames the program took with GetChnFrame
    };

    // One frame's turn: its sequence number, and its capture time (0: when it is made).
    struct Tick {
        uint64_t sequence = 0;
        int64_t captured_at = 0;
    };

    // The nodes of the pipeline's graph; the caller holds the device's, or the channel's, lock.
    GraphNode device_node() const;
    static GraphNode channel_node(const Channel &ch);
    int32_t check_device(int32_t dev) const;
    int32_t check_channel(int32_t dev, int32_t chn) const;
    bool capturing(const Channel &ch) const;
    // The capture thread of a channel: paces, makes each frame, routes it.
    void capture_loop(std::stop_token stop, Channel &ch);
    // The channel's source, ready to draw, into `source`; left empty when memory ran out (the next
    // tick tries again). False, after a line that says why, when the source cannot be used.
    bool open_source(Channel &ch, std::unique_ptr<FrameSource> *source);
    // Waits for the sensor's next tick, or for a live source's next picture (next_arrival: the next
    // one to arrive, where the channel has no view of the source yet); false when stopped.
    bool next_tick(std::stop_token stop, Channel &ch, FrameClock &clock, Tick *tick);
    bool next_picture(std::stop_token stop, Channel &ch, FrameSource &source, Tick *tick);
    bool next_arrival(std::stop_token stop, Channel &ch, Tick *tick);
    // The `missed` frames before `sequence` that the channel's frame rate keeps: in, and dropped (also
    // on the timeline).
    static void count_missed(Channel &ch, uint64_t sequence, uint64_t missed);
    // The frame of this tick at the channel's size and layout, or null when the channel's frame rate
    // skips it or memory is short (counted), as it is where there is no `source` yet.
    FramePtr make_frame(Channel &ch, FrameSource *source, const Tick &tick);
    // To the save file, then to what the channel is bound to, or kept for GetChnFrame.
    void route_frame(std::stop_token stop, Channel &ch, const FramePtr &frame, WhenFull when_full);
    int32_t start_saving(Channel &ch, const SaveFileRequest &request);
    // The platform root saves go under: KESTRUM_ROOT, or its default, found when the first save needs
    // it (usable_default_root). Called with save_mutex_ held.
    std::optional<std::filesystem::path> save_root(std::string *why);
    // What the channel dropped, and why, as the summary counts it.
    static Drops drops(const Channel &ch);
    // A frame the channel took in that went nowhere as the channel or the platform stopped.
    void count_not_handed_on(Channel &ch) const;
    static std::unique_ptr<FrameSaver> stop_saving(Channel &ch);

    Platform &platform_;
    mutable std::mutex device_mutex_;  // taken before a channel's mutex, never after
    CameraDeviceAttr device_attr_{};
    bool configured_ = false;
    bool enabled_ = false;
    bool pipe_bound_ = false;
    std::array<std::unique_ptr<Channel>, KESTRUM_VI_MAX_CHN> channels_;
    std::mutex save_mutex_;  // one save-file request at a time: a check and its start go together
    std::optional<std::filesystem::path> default_root_;  // once a save found it; guarded by save_mutex_
};

}  // namespace kestrum
