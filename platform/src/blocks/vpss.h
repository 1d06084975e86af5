// Scaler groups. A created, started group takes the frames bound into it ({MOD_ID_VPSS, group, 0}),
// and on its own thread scales each one to the size of every enabled channel and hands it on from
// that channel's port ({MOD_ID_VPSS, group, channel}) to what the port is bound to.
#pragma once

#include "bounded_queue.h"
#include "flow_counters.h"
#include "frame.h"
#include "lost_frames.h"
#include "module.h"

#include <kestrum/kestrum_vpss.h>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestrum {

class FrameScaler;

class Platform;

class VpssModule : public Module {
public:
    static constexpr int32_t kModuleId = MOD_ID_VPSS;

    explicit VpssModule(Platform &platform);
    ~VpssModule() override;

    int32_t create_group(int32_t grp, const VpssGroupAttr *attr);
    int32_t destroy_group(int32_t grp);
    int32_t start_group(int32_t grp);
    int32_t stop_group(int32_t grp);
    int32_t set_channel_attr(int32_t grp, int32_t chn, const VpssChannelAttr *attr);
    int32_t enable_channel(int32_t grp, int32_t chn);

    int32_t check_port(const BindPoint &port, PortRole role) const override;
    bool produces(const BindPoint &port) const override;
    void receive(const BindPoint &port, const FramePtr &frame, WhenFull when_full, std::stop_token stop) override;
    void stop() override;
    void summarize(std::vector<ChannelSummary> &out) const override;
    void mark_started() override;
    void describe(PipelineGraph &graph) const override;

    // Frames the group let go without scaling them: refused at its input or dropped from its queue.
    uint64_t frames_lost(int32_t grp) const;

private:
    struct Channel {
        VpssChannelAttr attr{};
        bool configured = false;
        bool enabled = false;
    };

    struct Group {
        explicit Group(int32_t group_id) : id(group_id) { input.name_for_timeline("VPSS group " + std::to_string(id)); }
        const int32_t id;
        mutable std::mutex mutex;  // guards the members up to `scaler`
        VpssGroupAttr attr{};
        bool created = false;
        bool started = false;
        bool refusing = false;  // the last frame offered did not fit the group's input
        uint64_t refused = 0;
        // Over the platform's life: frames the group took in and let go before its channels saw them
        // as it stopped (besides `refused` and the input queue's drops), and those still queued at exit.
        uint64_t stopped = 0;
        uint64_t arriving_at_exit = 0;
        uint64_t queued_at_exit = 0;
        std::array<Channel, KESTRUM_VPSS_MAX_CHN> channels{};
        std::jthread scaler;
        BoundedQueue<FramePtr> input;
        // Per channel, over the platform's life: frames the scaler thread took for the channel while
        // it was enabled, what the channel handed on, and what it dropped.
        std::array<FlowCounters, KESTRUM_VPSS_MAX_CHN> flow;
        std::array<LostFrames, KESTRUM_VPSS_MAX_CHN> lost;  // not scaled for want of memory, or refused
        std::array<Drops, KESTRUM_VPSS_MAX_CHN> drops;      // other than `lost`; the scaler thread's own
    };

    // What the scaler thread works with for one frame, copied under the group's lock.
    struct Snapshot {
        VpssGroupAttr attr;
        std::array<Channel, KESTRUM_VPSS_MAX_CHN> channels;
    };

    int32_t check_group(int32_t grp) const;
    int32_t check_channel(int32_t grp, int32_t chn) const;
    Group &group(int32_t grp) const { return *groups_[static_cast<size_t>(grp)]; }
    bool is_bound(int32_t grp) const;
    bool accepts(Group &g, const Frame &frame);
    // Marks a group stopped and tells its scaler thread to end; the frames still queued count in
    // `left_in_queue`. The caller holds its lock and joins the returned thread after letting go of it.
    static std::jthread halt(Group &g, uint64_t Group::*left_in_queue);
    // What channel `chn` of a group dropped, and why, as the summary counts it: the group's own drops
    // before the channel saw a frame count for each channel.
    static Drops drops(const Group &g, size_t chn);
    // A frame the group took in that its queue turned away: dropped, or at exit still on its way.
    void count_not_queued(Group &g);
    // One frame of channel `chn` dropped by the scaler thread, for `reason`.
    static void count_drop(Group &g, size_t chn, uint64_t Drops::*reason);
    void scale_loop(std::stop_token stop, Group &g);
    // On the timeline: `frame`, dropped by the frame-rate control of `group` or of one of its channels.
    static void show_decimated(int32_t group, const Frame &frame);
    // One frame scaled for channel `chn` and handed to what the channel is bound to.
    void scale_for(std::stop_token stop, Group &g, int32_t chn, const Channel &ch, const Frame &in, FrameScaler &scaler,
                   WhenFull when_full);

    Platform &platform_;
    std::array<std::unique_ptr<Group>, KESTRUM_VPSS_MAX_GRP> groups_;
};

}  // namespace kestrum
