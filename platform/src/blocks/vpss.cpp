/*
 * Feeds frames through scaler groups, each turning one input into a picture for every enabled
 * channel. The feeding thread enters through receive, which tests the frame and queues it; the
 * group's own thread pops it in scale_loop, applies the frame rates and has scale_for send the
 * result on. Control calls change a group under its mutex, and the thread copies that state for
 * each frame, so it holds no lock while scaling. A group must be created before anything else is
 * done with it, and a channel configured before it is enabled.
 */
#include "vpss.h"

#include "frame_rate.h"
#include "log.h"
#include "out_of_memory.h"
#include "pipeline_graph.h"
#include "platform.h"
#include "record_check.h"
#include "runtime.h"
#include "scaler.h"

#include <memory>
#include <optional>

namespace kestrum {
namespace {

// Both limits are inclusive: 16 and 8192 pass, 15 and 8193 do not. A side of 17 is good for a
// group's maximum, but not for a channel, whose sides must also be even.
constexpr int32_t kMinSide = 16;
constexpr int32_t kMaxSide = 8192;
// How many frames may wait for a group's scaler thread. With four waiting, the next one either
// waits for room or costs a frame, as the sender's WhenFull says.
constexpr size_t kInputDepth = 4;

int32_t vpss_status(int32_t code) {
    return status(MOD_ID_VPSS, code);
}

bool side_ok(int32_t v) {
    return v >= kMinSide && v <= kMaxSide;
}

// Any value other than I420 reads as NV12. Attributes have passed is_supported_pixel_format before
// they get here.
const char *layout_name(uint32_t pixel_format) {
    return pixel_format == KESTRUM_PIXEL_I420 ? "I420" : "NV12";
}

// The words a group and its channels share: layout and frame rates.
template <class Attr>
RecordCheck &check_layout_and_rates(RecordCheck &check, const Attr &a) {
    // The destination rate is tested alone and then against the source rate, so a value within the
    // range can still fail: 25 in and 30 out is refused. The result refers to the caller's own
    // RecordCheck, which the caller ends with status().
    return check.supported("compress_mode", a.compress_mode, a.compress_mode == 0, "0 (uncompressed)")
        .supported("pixel_format", a.pixel_format, is_supported_pixel_format(a.pixel_format), "%d (NV12) or %d (I420)",
                   KESTRUM_PIXEL_NV12, KESTRUM_PIXEL_I420)
        .in_range("src_frame_rate", a.src_frame_rate, valid_frame_rate(a.src_frame_rate), "%s", kFrameRateRange)
        .in_range("dst_frame_rate", a.dst_frame_rate, valid_frame_rate(a.dst_frame_rate), "%s", kFrameRateRange)
        .in_range("dst_frame_rate", a.dst_frame_rate, valid_frame_rates(a.src_frame_rate, a.dst_frame_rate),
                  "at most src_frame_rate, %d", a.src_frame_rate);
}

// The bounds checked here are what lets accepts() cast both maxima to unsigned: neither can be
// negative once a group is created.
int32_t check_group_attr(const VpssGroupAttr &a) {
    RecordCheck check("QM_MPI_VPSS_CreateGrp", "VpssGroupAttr", MOD_ID_VPSS);
    check.in_range("max_width", a.max_width, side_ok(a.max_width), "%d to %d", kMinSide, kMaxSide)
        .in_range("max_height", a.max_height, side_ok(a.max_height), "%d to %d", kMinSide, kMaxSide);
    return check_layout_and_rates(check, a).status();
}

// A picture that already has the channel's size and layout goes on as it is: a frame is only read once
// it is made, so it can go to several destinations.
bool fits_channel(const Frame &in, const VpssChannelAttr &attr) {
    // The channel's sides are known to be at least 16, so the casts keep their values. All three
    // must match: a 1280x720 NV12 frame for a 1280x720 I420 channel still goes through the scaler.
    return in.width == static_cast<uint32_t>(attr.width) && in.height == static_cast<uint32_t>(attr.height) &&
           in.pixel_format == static_cast<uint32_t>(attr.pixel_format);
}

// The sides are held to the fixed limits only, not to the group's max_width and max_height, so a
// channel may ask for a picture larger than any its group takes in.
int32_t check_channel_attr(const VpssChannelAttr &a) {
    // 4:2:0 output: both sides even.
    const auto even_side = [](int32_t v) { return side_ok(v) && v % 2 == 0; };
    RecordCheck check("QM_MPI_VPSS_SetChnAttr", "VpssChannelAttr", MOD_ID_VPSS);
    check.supported("mode", a.mode, a.mode == 0, "0 (scaled to the channel's size)")
        .in_range("width", a.width, even_side(a.width), "an even number from %d to %d", kMinSide, kMaxSide)
        .in_range("height", a.height, even_side(a.height), "an even number from %d to %d", kMinSide, kMaxSide);
    return check_layout_and_rates(check, a).status();
}

}  // namespace

// Every group exists for the module's whole life, and `created` alone says whether it is in use.
// That is why group() can hand out references without a lock and a scaler thread can keep one.
VpssModule::VpssModule(Platform &platform) : platform_(platform) {
    for (int32_t i = 0; i < KESTRUM_VPSS_MAX_GRP; ++i) {
        groups_[static_cast<size_t>(i)] = std::make_unique<Group>(i);
        groups_[static_cast<size_t>(i)]->input.set_capacity(kInputDepth);
    }
}

// The threads hold references to the groups and to this module, so they have to end before the
// members go. After an earlier stop() there is no thread left to join.
VpssModule::~VpssModule() {
    stop();
}

// Callers test the result with `if (int32_t st = ...)`, which relies on kOk being zero. This check
// has to come before group(), which indexes without one.
int32_t VpssModule::check_group(int32_t grp) const {
    return grp >= 0 && grp < KESTRUM_VPSS_MAX_GRP ? kOk : vpss_status(ERR_CODE_INVALID_DEVID);
}

int32_t VpssModule::check_channel(int32_t grp, int32_t chn) const {
    if (int32_t st = check_group(grp)) return st;
    return chn >= 0 && chn < KESTRUM_VPSS_MAX_CHN ? kOk : vpss_status(ERR_CODE_INVALID_CHNID);
}

// One bound channel is enough, enabled or not, and so is a bound input.
bool VpssModule::is_bound(int32_t grp) const {
    if (platform_.is_bound_destination({MOD_ID_VPSS, grp, 0})) return true;
    for (int32_t chn = 0; chn < KESTRUM_VPSS_MAX_CHN; ++chn) {
        if (platform_.is_bound_source({MOD_ID_VPSS, grp, chn})) return true;
    }
    return false;
}

// Everything that depends on the arguments alone is checked before the lock is taken, and the
// state after it, so a refused call leaves the group as it was.
int32_t VpssModule::create_group(int32_t grp, const VpssGroupAttr *attr) {
    if (int32_t st = check_group(grp)) return st;
    if (!attr) return vpss_status(ERR_CODE_NULL_PTR);
    if (int32_t st = check_group_attr(*attr)) return st;
    Group &g = group(grp);
    std::lock_guard lock(g.mutex);
    if (g.created) return vpss_status(ERR_CODE_EXIST);
    g.attr = *attr;
    g.created = true;
    g.refusing = false;
    // Channels start unconfigured and disabled, but the counters are not reset: a group destroyed
    // and created again adds to its old totals.
    g.channels = {};
    return kOk;
}

// The group must be stopped and its input and channels unbound first; stop_group leaves bindings
// alone. When it is both started and bound, the caller hears of the started state first.
int32_t VpssModule::destroy_group(int32_t grp) {
    if (int32_t st = check_group(grp)) return st;
    // The platform is asked before the group's lock is taken, as in produces. The mutex is not
    // recursive, and check_port and produces take it too.
    const bool bound = is_bound(grp);
    Group &g = group(grp);
    std::lock_guard lock(g.mutex);
    if (!g.created) return vpss_status(ERR_CODE_UNEXIST);
    if (g.started) return vpss_status(ERR_CODE_NOT_PERM);
    if (bound) return vpss_status(ERR_CODE_BUSY);
    g.created = false;
    g.channels = {};
    return kOk;
}

int32_t VpssModule::start_group(int32_t grp) {
    if (int32_t st = check_group(grp)) return st;
    Group &g = group(grp);
    std::lock_guard lock(g.mutex);
    if (!g.created) return vpss_status(ERR_CODE_UNEXIST);
    if (g.started) return vpss_status(ERR_CODE_EXIST);
    // The last halt closed the queue; it has to be open again before the new thread pops from it.
    g.input.reopen();
    // Should the thread not start, the group stays as it was.
    try {
        // The thread may run at once, but its first snapshot waits for the lock held here. It can
        // keep `g` by reference because the group outlives it.
        g.scaler = start_thread({"VPSS group", g.id, "scaler thread"},
                                [this, &g](std::stop_token stop) { scale_loop(stop, g); });
    } catch (...) {
        g.input.close();
        throw;
    }
    g.started = true;
    g.refusing = false;
    return kOk;
}

// The member pointer picks the counter for the frames thrown away: `stopped` from stop_group,
// `queued_at_exit` from stop(). With three frames still queued, that counter grows by 3. For a
// group that is not running the returned thread is empty, hence the joinable() tests.
std::jthread VpssModule::halt(Group &g, uint64_t Group::*left_in_queue) {
    g.started = false;
    std::jthread scaler = std::move(g.scaler);
    // Closing the queue wakes the scaler thread, and a camera thread waiting for room in it.
    scaler.request_stop();
    // The stop is requested before the queue closes: a pop that wakes without a frame sends the
    // loop back to its condition, which must then see the request or it would go round again.
    g.*left_in_queue += g.input.close();
    return scaler;
}

// Returns once the scaler thread has finished the frame in its hands. Channels keep their
// attributes and stay enabled, so a later start_group goes on with them.
int32_t VpssModule::stop_group(int32_t grp) {
    if (int32_t st = check_group(grp)) return st;
    Group &g = group(grp);
    std::jthread scaler;
    {
        std::lock_guard lock(g.mutex);
        if (!g.created) return vpss_status(ERR_CODE_UNEXIST);
        if (!g.started) return vpss_status(ERR_CODE_NOT_ENABLED);
        scaler = halt(g, &Group::stopped);
    }
    // Joined without the lock: the scaler thread takes the same one for its snapshot and drop
    // counts, and could not end while the joiner held it.
    if (scaler.joinable()) scaler.join();
    return kOk;
}

int32_t VpssModule::set_channel_attr(int32_t grp, int32_t chn, const VpssChannelAttr *attr) {
    if (int32_t st = check_channel(grp, chn)) return st;
    if (!attr) return vpss_status(ERR_CODE_NULL_PTR);
    if (int32_t st = check_channel_attr(*attr)) return st;
    Group &g = group(grp);
    std::lock_guard lock(g.mutex);
    if (!g.created) return vpss_status(ERR_CODE_UNEXIST);
    // Also while the channel runs: the next frame comes out at the new size.
    Channel &ch = g.channels[static_cast<size_t>(chn)];
    // The scaler thread works from its own copy, so a frame already under way keeps the old size.
    // `enabled` is left alone.
    ch.attr = *attr;
    ch.configured = true;
    return kOk;
}

// The group need not be started. A channel stays enabled until its group is destroyed, across any
// number of stops and starts.
int32_t VpssModule::enable_channel(int32_t grp, int32_t chn) {
    if (int32_t st = check_channel(grp, chn)) return st;
    Group &g = group(grp);
    std::lock_guard lock(g.mutex);
    if (!g.created) return vpss_status(ERR_CODE_UNEXIST);
    Channel &ch = g.channels[static_cast<size_t>(chn)];
    if (!ch.configured) return vpss_status(ERR_CODE_NOT_CONFIG);
    if (ch.enabled) return vpss_status(ERR_CODE_EXIST);
    ch.enabled = true;
    return kOk;
}

// A port can be bound once its group is created, before it is started and before the channel is
// configured.
int32_t VpssModule::check_port(const BindPoint &port, PortRole role) const {
    if (int32_t st = check_channel(port.dev_id, port.chn_id)) return st;
    // The group has one input, named by channel 0.
    if (role == PortRole::Destination && port.chn_id != 0) return vpss_status(ERR_CODE_INVALID_CHNID);
    Group &g = group(port.dev_id);
    std::lock_guard lock(g.mutex);
    return g.created ? kOk : vpss_status(ERR_CODE_UNEXIST);
}

// True only while the whole path is live: group started, last frame fitting, channel enabled and
// input fed. The inner scope lets go of the lock before the platform is asked.
bool VpssModule::produces(const BindPoint &port) const {
    if (check_channel(port.dev_id, port.chn_id)) return false;
    {
        Group &g = group(port.dev_id);
        std::lock_guard lock(g.mutex);
        if (!g.started || g.refusing || !g.channels[static_cast<size_t>(port.chn_id)].enabled) return false;
    }
    return platform_.is_fed({MOD_ID_VPSS, port.dev_id, 0});
}

// Runs on the feeding thread. Each side is compared on its own: a group of 1920x1080 takes
// 1280x720 but refuses 1080x1920, whose height is too large. Only a frame that does not fit adds
// to `refused`; one offered to a stopped group does not.
bool VpssModule::accepts(Group &g, const Frame &frame) {
    std::lock_guard lock(g.mutex);
    if (!g.started) return false;
    const bool fits = frame.pixel_format == static_cast<uint32_t>(g.attr.pixel_format) &&
                      frame.width <= static_cast<uint32_t>(g.attr.max_width) &&
                      frame.height <= static_cast<uint32_t>(g.attr.max_height);
    if (!fits) {
        ++g.refused;
        // Said once when the frames start not to fit, not for every frame.
        if (!g.refusing) {
            platform_log(2, "vpss", "group %d refuses %ux%u %s frames: it takes %s up to %dx%d", g.id, frame.width,
                         frame.height, layout_name(frame.pixel_format),
                         layout_name(static_cast<uint32_t>(g.attr.pixel_format)), g.attr.max_width, g.attr.max_height);
        }
    }
    // A fitting frame clears the flag, so the message appears again if misfits return. Until then
    // produces reports nothing from this group.
    g.refusing = !fits;
    return fits;
}

void VpssModule::receive(const BindPoint &port, const FramePtr &frame, WhenFull when_full, std::stop_token stop) {
    if (check_channel(port.dev_id, port.chn_id) || !frame) return;
    Group &g = group(port.dev_id);
    if (!accepts(g, *frame)) {
        if (Timeline *timeline = kestrum::timeline()) {
            timeline->drop(BlockName("VPSS group", g.id), "refused", frame->sequence);
        }
        return;
    }
    // accepts has let go of the lock by now, and it must: a waiting push needs the scaler thread
    // to make room, and that thread needs the lock. Should the group stop in between, the closed
    // queue turns the frame away and count_not_queued records it.
    const bool queued = when_full == WhenFull::Wait ? g.input.push_waiting(frame, stop) : g.input.push_dropping(frame);
    if (!queued) count_not_queued(g);
}

void VpssModule::count_drop(Group &g, size_t chn, uint64_t Drops::*reason) {
    std::lock_guard lock(g.mutex);
    ++(g.drops[chn].*reason);
}

void VpssModule::count_not_queued(Group &g) {
    std::lock_guard lock(g.mutex);
    ++(platform_.stopping() ? g.arriving_at_exit : g.stopped);
}

// A group number out of range gives 0, not an error. Frames let go by a stop or at exit are left
// out, as are those dropped for a single channel.
uint64_t VpssModule::frames_lost(int32_t grp) const {
    if (check_group(grp)) return 0;
    Group &g = group(grp);
    std::lock_guard lock(g.mutex);
    return g.refused + g.input.dropped();
}

Drops VpssModule::drops(const Group &g, size_t chn) {
    Drops drops;
    drops.queue_full = g.input.dropped();
    drops.out_of_memory = g.lost[chn].out_of_memory();
    // What remains once memory losses are taken off: 5 lost, 2 of them for memory, gives 3 failed.
    drops.failed = g.lost[chn].count() - drops.out_of_memory;
    std::lock_guard lock(g.mutex);
    drops.refused = g.refused;
    drops += g.drops[chn];
    return drops;
}

void VpssModule::mark_started() {
    for (const auto &g : groups_) {
        for (size_t chn = 0; chn < g->flow.size(); ++chn) g->flow[chn].mark_started(drops(*g, chn).total());
    }
}

void VpssModule::summarize(std::vector<ChannelSummary> &out) const {
    for (const auto &g : groups_) {
        // A frame the group lets go before its channels see it is in, and lost, for each of them.
        uint64_t lost_by_group = 0;
        InFlight in_flight;
        std::array<bool, KESTRUM_VPSS_MAX_CHN> enabled{};
        {
            // The flags are copied here because drops() takes this same lock further down, and
            // locking it twice on one thread would hang.
            std::lock_guard lock(g->mutex);
            for (size_t chn = 0; chn < enabled.size(); ++chn) enabled[chn] = g->channels[chn].enabled;
            // The full sum goes to each channel: 1 refused, 4 dropped by the queue and 2 let go at
            // a stop make 7 for every one. Only the last three terms go into `in_flight`; the
            // first two reach the summary through drops().
            lost_by_group = g->refused + g->input.dropped() + g->stopped + g->arriving_at_exit + g->queued_at_exit;
            in_flight.add(g->stopped, "let go when the group stopped")
                .add(g->arriving_at_exit, "arriving")
                .add(g->queued_at_exit, "queued for the scaler");
        }
        for (size_t chn = 0; chn < g->flow.size(); ++chn) {
            // An unused channel is normally left out, but an enabled one is listed if the group
            // lost frames before the channel saw them.
            if (!g->flow[chn].used() && !(enabled[chn] && lost_by_group != 0)) continue;
            const BindPoint port{MOD_ID_VPSS, g->id, static_cast<int32_t>(chn)};
            out.push_back(g->flow[chn].summary(
                "VPSS group " + std::to_string(g->id) + " channel " + std::to_string(chn),
                port_node(port, PortRole::Source).id, drops(*g, chn), in_flight, true, lost_by_group));
        }
    }
}

void VpssModule::describe(PipelineGraph &graph) const {
    GraphBlock *block = nullptr;
    for (const auto &g : groups_) {
        std::lock_guard lock(g->mutex);
        if (!g->created) continue;
        // Made at the first created group, so a graph without groups gets no empty VPSS block.
        if (!block) block = &graph.block("vpss", "VPSS scaler");
        GraphNode input = port_node({MOD_ID_VPSS, g->id, 0}, PortRole::Destination);
        input.add("largest input", size_text(g->attr.max_width, g->attr.max_height))
            .add("pixel format", pixel_format_text(g->attr.pixel_format))
            .add("frames kept", kept_frames_text(g->attr.src_frame_rate, g->attr.dst_frame_rate))
            .add("state", g->started ? "started" : "stopped");
        // Copied rather than moved, because the edges below still need its id.
        block->nodes.push_back(input);
        for (size_t chn = 0; chn < g->channels.size(); ++chn) {
            const Channel &ch = g->channels[chn];
            if (!ch.configured) continue;
            GraphNode node = port_node({MOD_ID_VPSS, g->id, static_cast<int32_t>(chn)}, PortRole::Source);
            node.add("size", size_text(ch.attr.width, ch.attr.height))
                .add("pixel format", pixel_format_text(ch.attr.pixel_format))
                .add("frames kept", kept_frames_text(ch.attr.src_frame_rate, ch.attr.dst_frame_rate))
                .add("state", ch.enabled ? "enabled" : "disabled");
            // The edge has to be added before the node is moved away, since it reads the node's
            // id.
            graph.edges.push_back({input.id, node.id, EdgeKind::Within, ""});
            block->nodes.push_back(std::move(node));
        }
    }
}

// Goes through all groups, running or not, and joins one before halting the next. As in
// stop_group, the join comes after the lock is released.
void VpssModule::stop() {
    for (auto &g : groups_) {
        std::jthread scaler;
        {
            std::lock_guard lock(g->mutex);
            scaler = halt(*g, &Group::queued_at_exit);
        }
        if (scaler.joinable()) scaler.join();
    }
}

// A frame ends here either sent and counted out, or in `lost`. Exceptions are left to scale_loop,
// which counts them as losses of this channel.
void VpssModule::scale_for(std::stop_token stop, Group &g, int32_t chn, const Channel &ch, const Frame &in,
                           FrameScaler &scaler, WhenFull when_full) {
    LostFrames &lost = g.lost[static_cast<size_t>(chn)];
    if (fits_channel(in, ch.attr)) {
        const int64_t started = slice_start();
        // A Frame object of its own, since the input is shared with the other channels and must
        // not have its wrap_lines changed. Time, sequence and journey come along with the copy.
        auto same = std::make_shared<Frame>(in);
        same->wrap_lines = 0;  // a whole picture from here on, as every scaled one
        if (Timeline *timeline = kestrum::timeline()) {
            timeline->frame_work("scale", started, journey_mark(*same), JourneyStep::Next);
        }
        platform_.send_on({MOD_ID_VPSS, g.id, chn}, same, when_full, stop);
        g.flow[static_cast<size_t>(chn)].count_out(same->pts_us);
        return;
    }
    FramePtr out = allocate_frame(platform_.memory(), static_cast<uint32_t>(ch.attr.width),
                                  static_cast<uint32_t>(ch.attr.height), static_cast<uint32_t>(ch.attr.pixel_format));
    if (!out) {
        lost.lose_for_memory("VPSS", "VPSS group %d channel %d: a frame is dropped: no memory for its %dx%d picture",
                             g.id, chn, ch.attr.width, ch.attr.height);
        return;
    }
    const int64_t started = slice_start();
    if (!scaler.scale(in, *out)) {
        lost.lose("VPSS", "VPSS group %d channel %d: a frame is dropped: the scaler refuses %ux%u to %dx%d", g.id, chn,
                  in.width, in.height, ch.attr.width, ch.attr.height);
        return;
    }
    // A scaled picture is a new frame, so it takes its identity from the input. This has to happen
    // before the timeline entry and the send, which pass it on.
    out->pts_us = in.pts_us;
    out->sequence = in.sequence;
    out->journey = in.journey;
    if (Timeline *timeline = kestrum::timeline()) {
        timeline->frame_work("scale", started, journey_mark(*out), JourneyStep::Next);
    }
    platform_.send_on({MOD_ID_VPSS, g.id, chn}, out, when_full, stop);
    g.flow[static_cast<size_t>(chn)].count_out(out->pts_us);
}

// Called once when the group drops a frame, but once per channel when channels do; the drop counts
// are per channel either way.
void VpssModule::show_decimated(int32_t group, const Frame &frame) {
    if (Timeline *timeline = kestrum::timeline())
        timeline->drop(BlockName("VPSS group", group), "decimated", frame.sequence);
}

void VpssModule::scale_loop(std::stop_token stop, Group &g) {
    // Chosen once per thread. With a positive fps setting a full receiver loses its oldest frame;
    // otherwise the scaler waits for it, and this group's own queue fills up meanwhile.
    const WhenFull when_full = platform_.settings().fps > 0 ? WhenFull::DropOldest : WhenFull::Wait;
    // One scaler per channel, used by this thread alone. Scalers and frame counts begin afresh
    // each time the group is started.
    std::array<FrameScaler, KESTRUM_VPSS_MAX_CHN> scalers;
    std::array<uint64_t, KESTRUM_VPSS_MAX_CHN> offered{};
    uint64_t taken = 0;

    while (!stop.stop_requested()) {
        const std::optional<FramePtr> in = g.input.pop(KESTRUM_WAIT_FOREVER, [&] { return !stop.stop_requested(); });
        if (!in) continue;
        Snapshot now;
        {
            std::lock_guard lock(g.mutex);
            // One copy serves all channels of this frame, so they see the same settings, and
            // control calls need not wait for a picture to be scaled.
            now = {g.attr, g.channels};
        }
        // Every enabled channel takes the frame in; the group's frame rate may then drop it for all.
        const bool kept_by_group = keep_frame(taken++, now.attr.src_frame_rate, now.attr.dst_frame_rate);
        if (!kept_by_group) show_decimated(g.id, **in);

        for (int32_t chn = 0; chn < KESTRUM_VPSS_MAX_CHN; ++chn) {
            const Channel &ch = now.channels[static_cast<size_t>(chn)];
            if (!ch.enabled) continue;
            const auto c = static_cast<size_t>(chn);
            g.flow[c].count_in();
            if (!kept_by_group) {
                count_drop(g, c, &Drops::decimated);
                continue;
            }
            // `offered` counts only frames the group kept, so the two rates multiply: a group at
            // 30 to 15 and a channel at 15 to 5 leave one frame in six.
            if (!keep_frame(offered[c]++, ch.attr.src_frame_rate, ch.attr.dst_frame_rate)) {
                show_decimated(g.id, **in);
                count_drop(g, c, &Drops::decimated);
                continue;
            }
            // A channel bound to nothing has nobody to scale for.
            const BindPoint port{MOD_ID_VPSS, g.id, chn};
            if (!platform_.is_bound_source(port)) {
                count_drop(g, c, &Drops::not_bound);
                if (Timeline *timeline = kestrum::timeline()) {
                    timeline->drop(BlockName("VPSS group", g.id), "not bound", (*in)->sequence);
                }
                continue;
            }
            // The catches sit inside the channel loop, so a failure costs one channel one frame
            // and the others still get theirs. std::bad_alloc comes first because it is also a
            // std::exception and would otherwise count as a plain failure.
            try {
                scale_for(stop, g, chn, ch, **in, scalers[static_cast<size_t>(chn)], when_full);
            } catch (const std::bad_alloc &e) {
                g.lost[static_cast<size_t>(chn)].lose_for_memory(
                    "VPSS", "VPSS group %d channel %d: a frame is dropped: no memory for it (%s)", g.id, chn, e.what());
            } catch (const std::exception &e) {
                g.lost[static_cast<size_t>(chn)].lose("VPSS", "VPSS group %d channel %d: a frame is dropped: %s", g.id,
                                                      chn, e.what());
            }
        }
    }
}

}  // namespace kestrum

// ---- The C interface ----

using kestrum::block_call;
using kestrum::Call;
using kestrum::record;
using kestrum::VpssModule;

extern "C" {

// check_group_attr gives this function's name in its messages, so the two have to change together.
// A null `attr` is answered by create_group.
int32_t QM_MPI_VPSS_CreateGrp(int32_t grp, const VpssGroupAttr *attr) {
    return block_call<VpssModule>(Call::VPSS_CreateGrp, {grp}, {record(attr)},
                                  [&](VpssModule &vpss) { return vpss.create_group(grp, attr); });
}

int32_t QM_MPI_VPSS_DestroyGrp(int32_t grp) {
    return block_call<VpssModule>(Call::VPSS_DestroyGrp, {grp}, {},
                                  [&](VpssModule &vpss) { return vpss.destroy_group(grp); });
}

int32_t QM_MPI_VPSS_StartGrp(int32_t grp) {
    return block_call<VpssModule>(Call::VPSS_StartGrp, {grp}, {},
                                  [&](VpssModule &vpss) { return vpss.start_group(grp); });
}

// Blocks until the scaler thread has ended, which includes the frame it is working on.
int32_t QM_MPI_VPSS_StopGrp(int32_t grp) {
    return block_call<VpssModule>(Call::VPSS_StopGrp, {grp}, {},
                                  [&](VpssModule &vpss) { return vpss.stop_group(grp); });
}

int32_t QM_MPI_VPSS_SetChnAttr(int32_t grp, int32_t chn, const VpssChannelAttr *attr) {
    return block_call<VpssModule>(Call::VPSS_SetChnAttr, {grp, chn}, {record(attr)},
                                  [&](VpssModule &vpss) { return vpss.set_channel_attr(grp, chn, attr); });
}

// Comes after CreateGrp and SetChnAttr for the same channel; StartGrp may come before or after it.
int32_t QM_MPI_VPSS_EnableChn(int32_t grp, int32_t chn) {
    return block_call<VpssModule>(Call::VPSS_EnableChn, {grp, chn}, {},
                                  [&](VpssModule &vpss) { return vpss.enable_channel(grp, chn); });
}

}  // extern "C"
