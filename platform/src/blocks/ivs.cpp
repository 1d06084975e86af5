/*
 * Turns camera frames into lists of regions with motion. Each channel owns a queue of incoming
 * frames, one analysis thread and a queue of finished result sets: receive() thins the frames and
 * queues them, the thread gets regions from the detector or from a script, and get_results() lends
 * a set to the program until release_results() gives it back. The module's mutex guards the table
 * of channels and is taken before a channel's own mutex when both are needed. Neither is held
 * while an analysis thread is joined or a get waits for a set. Counters of lost and unfinished
 * work outlive a destroyed channel, so that the summary still adds up.
 */
#include "ivs.h"

#include "ivs_script.h"
#include "lent_entry.h"
#include "log.h"
#include "lost_frames.h"
#include "motion_detector.h"
#include "out_of_memory.h"
#include "pipeline_graph.h"
#include "platform.h"
#include "record_check.h"
#include "runtime.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <thread>

namespace kestrum {
namespace {

constexpr size_t kQueuedFrames = 2;
constexpr size_t kQueuedResults = 4;
// Sets the program may hold unreleased before get_results refuses with NOBUF: with four lent, the
// next get fails until one is released.
constexpr size_t kMaxLent = 4;
constexpr int32_t kMaxSide = 8192;
// Stands in for an endless wait when a get with a negative wait_ms names a channel that does not
// exist.
constexpr auto kUnboundedWaitLimit = std::chrono::seconds(1);

int32_t ivs_status(int32_t code) {
    return status(MOD_ID_IVS, code);
}

bool in_range(int32_t v, int32_t lo, int32_t hi) {
    return v >= lo && v <= hi;
}

// The lambda takes each array by reference, which keeps its length known to std::begin and
// std::end, so reserved arrays of different lengths share it.
bool reserved_words_clear(const IvsChannelAttr &a) {
    const auto zero = [](const auto &words) {
        return std::all_of(std::begin(words), std::end(words), [](int32_t w) { return w == 0; });
    };
    return zero(a.reserved0) && zero(a.reserved1) && zero(a.reserved2) && zero(a.reserved3);
}

// Later code leans on these ranges without checking again: a frame_interval of at least 1, for
// example, keeps the remainder in receive() from dividing by zero.
int32_t check_channel_attr(const IvsChannelAttr &a) {
    RecordCheck check("QM_MPI_IVS_CreateChn", "IvsChannelAttr", MOD_ID_IVS);
    check.supported("mode", a.mode, a.mode == KESTRUM_IVS_MODE_MOTION, "%d (motion)", KESTRUM_IVS_MODE_MOTION)
        .zero("reserved0-3", reserved_words_clear(a), ERR_CODE_NOT_SUPPORT)
        .in_range("width", a.width, in_range(a.width, 1, kMaxSide), "1 to %d", kMaxSide)
        .in_range("height", a.height, in_range(a.height, 1, kMaxSide), "1 to %d", kMaxSide)
        .in_range("threshold", a.threshold, in_range(a.threshold, 1, 255), "1 to 255")
        .in_range("reference", a.reference, in_range(a.reference, 0, 1), "0 or 1")
        .in_range("min_region_cells", a.min_region_cells, in_range(a.min_region_cells, 1, 4096), "1 to 4096")
        .in_range("frame_interval", a.frame_interval, in_range(a.frame_interval, 1, 60), "1 to 60")
        .in_range("join_distance", a.join_distance, in_range(a.join_distance, 1, 4), "1 to 4")
        .in_range("learn_shift", a.learn_shift, in_range(a.learn_shift, 1, 12), "1 to 12");
    return check.status();
}

// The values are matched to the fields of MotionSettings by position, so their order must follow
// that struct. Reference 1 selects the running background, 0 the previous frame.
MotionSettings motion_settings(const IvsChannelAttr &a) {
    return {a.threshold, a.reference == 1, a.min_region_cells, a.join_distance, a.learn_shift};
}

// Plane 0 holds the brightness in both NV12 and I420, so the detector needs no case for the pixel
// layout.
LumaPlane luma_of(const Frame &frame) {
    return {frame.plane(0), frame.stride[0], static_cast<int>(frame.width), static_cast<int>(frame.height)};
}

// From frame pixels to the channel's picture size; the scaled region still covers the original.
IvsRegion scale_region(const IvsRegion &r, int64_t frame_w, int64_t frame_h, int64_t pic_w, int64_t pic_h) {
    // Left and top round down, right and bottom round up. From a 1920 wide frame to a 640 wide
    // picture, left 100 becomes 33 (33.3 rounded down) and right 200 becomes 67 (66.7 rounded up).
    // Rounding all four down would cut off the region's last column or row.
    if (frame_w == pic_w && frame_h == pic_h) return r;
    const auto down = [](int64_t v, int64_t to, int64_t from) { return static_cast<int32_t>(v * to / from); };
    const auto up = [](int64_t v, int64_t to, int64_t from) {
        return static_cast<int32_t>((v * to + from - 1) / from);
    };
    return {down(r.left, pic_w, frame_w), down(r.top, pic_h, frame_h), up(r.right, pic_w, frame_w),
            up(r.bottom, pic_h, frame_h)};
}

// A result set as the platform keeps it; the program sees the block's address while it is lent.
struct ResultSet {
    // Analysed sets keep this default; a scripted set replaces it with the result its script
    // gives.
    int32_t result = KESTRUM_IVS_RESULT_VALID;
    int64_t captured_us = 0;  // of the analysed frame
    JourneyMark frame;        // the analysed frame, for the timeline
    IvsResultBlock block{};
};
using ResultSetPtr = std::unique_ptr<ResultSet>;

}  // namespace

// One detector channel with its queues, thread and counters. It is held by shared_ptr, so a get or
// a receive that is already under way keeps it alive after destroy_channel has emptied its slot.
// Its mutex covers only the lent sets and the destroyed flag, and is not needed for the queues or
// the atomic counters.
class IvsModule::Channel {
public:
    // `destroyed_let_go` counts, over the platform's life, what the channels of this number let go
    // when they were destroyed.
    Channel(int32_t channel_id, const IvsChannelAttr &channel_attr,
            const std::optional<std::vector<ScriptedResultSet>> &script, std::unique_ptr<IvsView> view,
            std::atomic<uint64_t> &destroyed_let_go)
        : id(channel_id), attr(channel_attr), let_go(destroyed_let_go), script_(script), view_(std::move(view)) {
        // A script without any sets is used up from the start; otherwise a get would take the
        // channel for one that can still deliver.
        script_used_up = script_ && script_->empty();
        frames.name_for_timeline("IVS channel " + std::to_string(id));
        results.name_for_timeline("IVS channel " + std::to_string(id) + " results");
    }
    // Passing true sends whatever this halt still counts to the channel's own counters, which end
    // with it, and leaves the shared let_go alone. After destroy_channel it runs as a second halt.
    ~Channel() { halt(true); }

    void start() {
        // Started here rather than in the constructor, so the thread sees a fully built channel
        // held by its shared_ptr.
        analysis_ = start_thread({"IVS channel", id, "analysis thread"},
                                 [this](std::stop_token stop) { analyse_frames(stop); });
    }

    // Stops the analysis and turns every waiting producer and get away; closes the view. What was
    // still queued counts as on its way at the platform's exit, or when the channel was destroyed.
    void halt(bool at_exit) {
        // Set before the queues close, because the analysis thread reads it in
        // count_not_handed_out() once the closed results queue turns its set away.
        at_exit_ = at_exit;
        analysis_.request_stop();
        // Closing both queues before the join is what frees the thread from a wait for a frame or
        // for room. The calls return how many entries were left, which the counters below need.
        const size_t queued = frames.close();
        const size_t ready = results.close();
        // halt() can run more than once, from stop() or destroy_channel and again from the
        // destructor; after the first join the thread is no longer joinable.
        if (analysis_.joinable()) analysis_.join();
        // Only after the join, since the analysis thread draws into the view.
        if (view_) view_->close();
        if (at_exit) {
            queued_at_exit += queued;
            ready_at_exit += ready;
        } else {
            let_go += queued + ready;
        }
    }

    // What the channel dropped, and why, as the summary counts it.
    Drops drops() const {
        Drops drops;
        drops.queue_full = frames.dropped() + results.dropped();
        drops.out_of_memory = lost.out_of_memory();
        // lost counts every frame whose analysis threw, memory failures included. With 5 lost and
        // 2 of them for memory, failed is 3, so no frame appears under both reasons.
        drops.failed = lost.count() - drops.out_of_memory;
        drops.no_result = no_result;
        return drops;
    }

    const int32_t id;
    const IvsChannelAttr attr;
    BoundedQueue<FramePtr> frames{kQueuedFrames};
    BoundedQueue<ResultSetPtr> results{kQueuedResults};
    std::atomic<bool> script_used_up{false};
    std::atomic<uint64_t> frames_in{0};  // frames bound in so far, for the frame interval
    LostFrames lost;                     // not analysed for want of memory
    // For the summary: frames analysed without a result, frames and results let go when the channel
    // was destroyed, and what was still on its way at exit.
    std::atomic<uint64_t> no_result{0};
    // Belongs to the module and is shared by successive channels of the same number, so it keeps
    // its count when this channel goes.
    std::atomic<uint64_t> &let_go;
    std::atomic<uint64_t> arriving_at_exit{0};
    std::atomic<uint64_t> analysing_at_exit{0};
    std::atomic<uint64_t> queued_at_exit{0};
    std::atomic<uint64_t> ready_at_exit{0};

    std::mutex mutex;  // guards the two members below
    // The key is the address of the block inside the set that the entry owns, the same address the
    // program got, so a release finds its set by that pointer alone.
    std::map<const IvsResultBlock *, ResultSetPtr> lent;
    bool destroyed = false;

private:
    void analyse_frames(std::stop_token stop);
    void hand_out_scripted(const Frame &frame, std::stop_token stop);
    void hand_out_analysed(const Frame &frame, MotionDetector &detector);
    // A frame analysed without a result set: the detector's reference picture, or past the script.
    void count_no_result(const Frame &frame) {
        ++no_result;
        if (Timeline *timeline = kestrum::timeline())
            timeline->drop(BlockName("IVS channel", id), "no result", frame.sequence);
    }
    // A result set the results queue turned away as it closed.
    void count_not_handed_out() { ++(at_exit_ ? analysing_at_exit : let_go); }

    const std::optional<std::vector<ScriptedResultSet>> script_;
    size_t next_scripted_ = 0;
    const std::unique_ptr<IvsView> view_;  // null without KESTRUM_IVS_VIEW; used by the analysis only
    std::atomic<bool> at_exit_{false};     // the channel is being halted at the platform's exit
    std::jthread analysis_;                // last, so that it stops before the members it uses go
};

void IvsModule::Channel::analyse_frames(std::stop_token stop) {
    // Lives on the thread and is reused for all its frames, since the detector compares each
    // picture with what it kept from earlier ones.
    MotionDetector detector(motion_settings(attr));
    while (!stop.stop_requested()) {
        std::optional<FramePtr> frame = frames.pop(-1, [&] { return !stop.stop_requested(); });
        // An empty pop hands over no frame; the loop condition then decides whether the thread
        // ends or waits again.
        if (!frame) continue;
        // Caught per frame, so one failure costs that frame and the thread carries on. An
        // exception that left the thread function would end the process. bad_alloc comes first
        // because it derives from std::exception and would otherwise be counted as an ordinary
        // failure.
        try {
            if (script_) {
                hand_out_scripted(**frame, stop);
            } else {
                hand_out_analysed(**frame, detector);
            }
        } catch (const std::bad_alloc &e) {
            lost.lose_for_memory("IVS", "IVS channel %d: a frame is not analysed: no memory for it (%s)", id, e.what());
        } catch (const std::exception &e) {
            lost.lose("IVS", "IVS channel %d: a frame is not analysed: %s", id, e.what());
        }
    }
}

// Scripted sets are never dropped: the channel waits for room, so a test sees every one.
void IvsModule::Channel::hand_out_scripted(const Frame &frame, std::stop_token stop) {
    // Past the end of the script, frames are still taken from the queue but yield no set: with 3
    // scripted sets, the fourth analysed frame and all later ones count as no result.
    if (next_scripted_ == script_->size()) {
        count_no_result(frame);
        return;
    }
    const int64_t started = slice_start();
    const ScriptedResultSet &scripted = (*script_)[next_scripted_++];
    auto set = std::make_unique<ResultSet>();
    set->result = scripted.result;
    // Sequence and capture time come from the real frame, so a scripted set is tied to the picture
    // that triggered it.
    set->block.sequence = frame.sequence;
    set->captured_us = frame.pts_us;
    set->frame = journey_mark(frame);
    set->block.region_count = static_cast<uint32_t>(scripted.regions.size());
    std::copy(scripted.regions.begin(), scripted.regions.end(), set->block.regions);
    if (Timeline *timeline = kestrum::timeline()) {
        timeline->frame_work("analyse", started, journey_mark(frame), JourneyStep::Next);
    }
    // Shown before the push, which moves the set away and may let the program take it at once.
    if (view_) view_->show(frame, set->block);
    if (!results.push_waiting(std::move(set), stop)) count_not_handed_out();
    // Set only after the last set has been pushed. Set earlier, it could make a waiting get give
    // up while that set was still on its way.
    if (next_scripted_ == script_->size()) script_used_up = true;
}

void IvsModule::Channel::hand_out_analysed(const Frame &frame, MotionDetector &detector) {
    const int64_t started = slice_start();
    const std::optional<std::vector<IvsRegion>> regions = detector.analyse(luma_of(frame));
    if (Timeline *timeline = kestrum::timeline()) {
        timeline->frame_work("analyse", started, journey_mark(frame), JourneyStep::Next);
    }
    // No value differs from an empty list: an empty list is a valid set with zero regions and is
    // handed out, while no value means there was nothing to compare with, so no set is made.
    if (!regions) {
        count_no_result(frame);
        return;
    }
    auto set = std::make_unique<ResultSet>();
    set->block.sequence = frame.sequence;
    set->captured_us = frame.pts_us;
    set->frame = journey_mark(frame);
    set->block.region_count = static_cast<uint32_t>(regions->size());
    for (size_t i = 0; i < regions->size(); ++i) {
        // The detector works in pixels of the frame, the program expects those of the size it gave
        // at creation; the two differ when the bound source delivers another size.
        set->block.regions[i] = scale_region((*regions)[i], frame.width, frame.height, attr.width, attr.height);
    }
    if (view_) view_->show(frame, set->block);
    // Unlike scripted sets, these do not wait for room: a slow program loses sets, which drops()
    // reports as queue full, and the analysis keeps pace with the camera.
    if (!results.push_dropping(std::move(set))) count_not_handed_out();
}

IvsModule::IvsModule(Platform &platform) : platform_(platform) {}

IvsModule::~IvsModule() {
    stop();
}

int32_t IvsModule::check_channel(int32_t chn) const {
    return chn >= 0 && chn < KESTRUM_IVS_MAX_CHN ? kOk : ivs_status(ERR_CODE_INVALID_CHNID);
}

// Returns a shared copy, so the caller can use the channel after the mutex is released. The number
// is used as an index unchecked: run check_channel first.
std::shared_ptr<IvsModule::Channel> IvsModule::channel(int32_t chn) const {
    std::lock_guard lock(mutex_);
    return channels_[static_cast<size_t>(chn)];
}

int32_t IvsModule::create_channel(int32_t chn, const IvsChannelAttr *attr) {
    if (int32_t st = check_channel(chn)) return st;
    if (!attr) return ivs_status(ERR_CODE_NULL_PTR);
    if (int32_t st = check_channel_attr(*attr)) return st;
    std::lock_guard lock(mutex_);
    // Checked under the same lock in which stop() sets the flag and copies the table, so no
    // channel can appear that stop() would miss.
    if (stopping_) return ivs_status(ERR_CODE_NOT_READY);
    std::shared_ptr<Channel> &slot = channels_[static_cast<size_t>(chn)];
    if (slot) return ivs_status(ERR_CODE_EXIST);
    // Made and started aside: should either fail, the slot stays empty.
    std::unique_ptr<IvsView> view;
    if (int32_t st = open_view(chn, *attr, &view)) return st;
    auto channel = std::make_shared<Channel>(chn, *attr, platform_.settings().ivs_script, std::move(view),
                                             let_go_[static_cast<size_t>(chn)]);
    channel->start();
    slot = std::move(channel);
    return kOk;
}

// Leaves the view null and succeeds when no view is configured. A view that cannot be opened makes
// the creation of the channel fail with ERR_CODE_IO and a log line. The caller holds the mutex,
// which guards view_outputs_.
int32_t IvsModule::open_view(int32_t chn, const IvsChannelAttr &attr, std::unique_ptr<IvsView> *view) {
    const PlatformSettings &settings = platform_.settings();
    if (settings.ivs_view == DisplaySink::None) return kOk;
    // A camera as fast as the pipeline has no rate of its own: the view's file states 30.
    const int32_t camera_rate = settings.fps > 0 ? settings.fps : 30;
    std::string why;
    // As the display does: the window system is connected when the first view opens, and stays so
    // until the platform stops.
    int32_t st = view_outputs_ ? kOk
                               : open_display_outputs(settings.ivs_view, settings.ivs_view_path, "KESTRUM_IVS_VIEW",
                                                      &view_outputs_, &why);
    if (st == kOk) st = IvsView::open(*view_outputs_, chn, attr, camera_rate, view, &why);
    if (st == kOk) return kOk;
    platform_log(2, "QM_MPI_IVS_CreateChn", "IVS channel %d view: %s", chn, why.c_str());
    return ivs_status(ERR_CODE_IO);
}

int32_t IvsModule::destroy_channel(int32_t chn) {
    if (int32_t st = check_channel(chn)) return st;
    std::shared_ptr<Channel> ch;
    {
        std::lock_guard lock(mutex_);
        std::shared_ptr<Channel> &slot = channels_[static_cast<size_t>(chn)];
        if (!slot) return ivs_status(ERR_CODE_UNEXIST);
        std::lock_guard channel_lock(slot->mutex);
        // A lent set's block lies in memory the channel owns, so the channel must stay until the
        // program has released every set.
        if (!slot->lent.empty()) return ivs_status(ERR_CODE_BUSY);
        // Set under the channel's mutex together with the check for lent sets. A get running at
        // the same moment either lends first, and this call answers BUSY, or sees the flag and
        // lends nothing.
        slot->destroyed = true;
        ch.swap(slot);
    }
    // Outside the module's mutex, because the join waits for the frame being analysed and would
    // hold up calls on other channels.
    ch->halt(false);
    std::lock_guard lock(mutex_);
    // Read after the halt, when the analysis thread can add no more, and kept by number so that
    // the totals survive the channel.
    drops_before_[static_cast<size_t>(chn)] += ch->drops();
    return kOk;
}

// A get on a channel that does not exist answers after its wait bound, as a get on a channel that
// nothing feeds does, so that a results loop on it does not spin.
int32_t IvsModule::answer_missing_channel(int32_t wait_ms) {
    const auto bound =
        wait_ms < 0 ? std::chrono::milliseconds(kUnboundedWaitLimit) : std::chrono::milliseconds(wait_ms);
    std::unique_lock lock(mutex_);
    // Waiting releases the mutex, so other calls go on, and stop() ends the wait early. A wait_ms
    // of 0 answers at once, 200 after at most 200 ms, and a negative one after at most a second.
    stopped_.wait_for(lock, bound, [&] { return stopping_; });
    return ivs_status(ERR_CODE_UNEXIST);
}

int32_t IvsModule::get_results(int32_t chn, IvsResults *results, int32_t wait_ms) {
    if (int32_t st = check_channel(chn)) return st;
    if (!results) return ivs_status(ERR_CODE_NULL_PTR);
    const std::shared_ptr<Channel> ch = channel(chn);
    if (!ch) return answer_missing_channel(wait_ms);
    {
        std::lock_guard lock(ch->mutex);
        // Checked before a set is taken, so a refused get leaves the results queue as it was.
        if (ch->lent.size() >= kMaxLent) return ivs_status(ERR_CODE_NOBUF);
    }
    const BindPoint port{MOD_ID_IVS, 0, chn};
    // Prepared before the pop: should this fail for want of memory, no set has left the queue yet.
    auto entry = spare_entry<decltype(ch->lent)>();
    // Waiting makes sense only while more sets can come, that is while the port is fed and the
    // script, if there is one, is not used up.
    std::optional<ResultSetPtr> set =
        ch->results.pop(wait_ms, while_fed([&] { return platform_.is_fed(port) && !ch->script_used_up; }));
    if (!set) return ivs_status(ERR_CODE_NO_DATA);
    std::lock_guard lock(ch->mutex);
    if (ch->destroyed) {
        ++ch->let_go;  // the channel went while the set was being taken
        return ivs_status(ERR_CODE_UNEXIST);
    }
    flow_[static_cast<size_t>(chn)].count_out((*set)->captured_us);
    results->result = (*set)->result;
    // The block stays at this address when the set moves into the map below, because only the
    // unique_ptr moves, not the ResultSet it points to.
    results->block = &(*set)->block;
    Timeline::note_call((*set)->frame, JourneyStep::Next);
    lend_into(ch->lent, std::move(entry), results->block, std::move(*set));
    return kOk;
}

int32_t IvsModule::release_results(int32_t chn, const IvsResults *results) {
    if (int32_t st = check_channel(chn)) return st;
    if (!results) return ivs_status(ERR_CODE_NULL_PTR);
    const std::shared_ptr<Channel> ch = channel(chn);
    if (!ch) return ivs_status(ERR_CODE_UNEXIST);
    std::lock_guard lock(ch->mutex);
    const auto it = ch->lent.find(results->block);
    // Also the answer for a block that was released before or came from another channel. Only the
    // block pointer is looked at, so the program must keep it unchanged.
    if (it == ch->lent.end()) return ivs_status(ERR_CODE_UNEXIST);
    Timeline::note_call(it->second->frame, JourneyStep::Last);
    // Frees the set, so the program's block pointer is invalid from here on.
    ch->lent.erase(it);
    return kOk;
}

// Counts only the sets the results queue of the present channel dropped. A wrong number or a
// missing channel gives 0, and a channel created anew starts from 0 again.
uint64_t IvsModule::dropped_results(int32_t chn) const {
    if (check_channel(chn)) return 0;
    const std::shared_ptr<Channel> ch = channel(chn);
    return ch ? ch->results.dropped() : 0;
}

int32_t IvsModule::check_port(const BindPoint &port, PortRole role) const {
    // A detector channel hands its results to the program and not to another block, so it can only
    // be the receiving end of a bind.
    if (role != PortRole::Destination) return ivs_status(ERR_CODE_NOT_SUPPORT);
    if (port.dev_id != 0) return ivs_status(ERR_CODE_INVALID_DEVID);
    return check_channel(port.chn_id);
}

void IvsModule::receive(const BindPoint &port, const FramePtr &frame, WhenFull when_full, std::stop_token stop) {
    if (check_channel(port.chn_id)) return;
    const std::shared_ptr<Channel> ch = channel(port.chn_id);
    if (!ch) return;  // bound, but not created: nothing analyses the frame
    // The count before the increment decides, so the first frame always passes: with an interval
    // of 3, frames 0, 3 and 6 are analysed and 1, 2, 4 and 5 are skipped. Skipped frames are left
    // out of the flow counts and the drops.
    if (ch->frames_in++ % static_cast<uint64_t>(ch->attr.frame_interval) != 0) {
        if (Timeline *timeline = kestrum::timeline()) {
            timeline->drop(BlockName("IVS channel", port.chn_id), "decimated", frame->sequence);
        }
        return;
    }
    flow_[static_cast<size_t>(port.chn_id)].count_in();
    const bool queued =
        when_full == WhenFull::Wait ? ch->frames.push_waiting(frame, stop) : ch->frames.push_dropping(frame);
    // A frame the queue did not accept has already been counted in, so it must be booked
    // somewhere: as arriving while the platform stops, otherwise as let go.
    if (!queued) ++(platform_.stopping() ? ch->arriving_at_exit : ch->let_go);
}

void IvsModule::stop() {
    std::array<std::shared_ptr<Channel>, KESTRUM_IVS_MAX_CHN> channels;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // Copied so that the channels can be halted without the mutex. The slots stay filled,
        // which lets summarize() read the channels' counters afterwards.
        channels = channels_;
    }
    stopped_.notify_all();
    for (const auto &ch : channels) {
        if (ch) ch->halt(true);
    }
    // The views' windows are closed: now the window system may go.
    std::unique_ptr<DisplayOutputs> view_outputs;
    // Declared after view_outputs, the lock is released first at the end of the function, so the
    // outputs are closed without the mutex held.
    std::lock_guard lock(mutex_);
    view_outputs.swap(view_outputs_);
}

// Adds the drops of destroyed channels of this number to those of the present one. Callers hold
// the mutex already, which is why the table is read directly: channel() would lock it a second
// time.
Drops IvsModule::drops(size_t chn) const {
    Drops drops = drops_before_[chn];
    if (const std::shared_ptr<Channel> &ch = channels_[chn]) drops += ch->drops();
    return drops;
}

void IvsModule::summarize(std::vector<ChannelSummary> &out) const {
    std::lock_guard lock(mutex_);
    for (size_t i = 0; i < flow_.size(); ++i) {
        if (!flow_[i].used()) continue;
        InFlight in_flight;
        // Added even when the slot is empty, since this count belongs to the number and not to the
        // present channel.
        in_flight.add(let_go_[i], "let go when the channel was destroyed");
        if (const std::shared_ptr<Channel> &ch = channels_[i]) {
            in_flight.add(ch->arriving_at_exit, "arriving")
                .add(ch->queued_at_exit, "queued for the detector")
                .add(ch->analysing_at_exit, "being analysed")
                .add(ch->ready_at_exit, "ready for GetResults");
        }
        const BindPoint port{MOD_ID_IVS, 0, static_cast<int32_t>(i)};
        out.push_back(flow_[i].summary("IVS channel " + std::to_string(i), port_node(port, PortRole::Destination).id,
                                       drops(i), in_flight, true));
        // What went out went to the program, by GetResults.
        out.back().frames.to_program = out.back().frames.out;
        out.back().frames.taken = "result sets";
    }
}

void IvsModule::mark_started() {
    std::lock_guard lock(mutex_);
    // Gives each flow the drop total reached so far, including that of channels already destroyed.
    for (size_t i = 0; i < flow_.size(); ++i) flow_[i].mark_started(drops(i).total());
}

void IvsModule::describe(PipelineGraph &graph) const {
    GraphBlock *block = nullptr;
    std::lock_guard lock(mutex_);
    for (const auto &ch : channels_) {
        if (!ch) continue;
        // Made at the first channel found, so a pipeline without detector channels shows no empty
        // block.
        if (!block) block = &graph.block("ivs", "IVS motion detector");
        const IvsChannelAttr &a = ch->attr;  // set at creation, never changed
        GraphNode node = port_node({MOD_ID_IVS, 0, ch->id}, PortRole::Destination);
        node.add("size", size_text(a.width, a.height))
            .add("frames analysed", a.frame_interval == 1 ? "all" : "1 of every " + std::to_string(a.frame_interval))
            .add("reference", a.reference ? "running background" : "previous frame")
            .add("results", platform_.settings().ivs_script ? "scripted" : "analysed")
            .add("state", "created");
        graph.edges.push_back({node.id, std::string(kProgramNode), EdgeKind::Program, "GetResults"});
        block->nodes.push_back(std::move(node));
    }
}

void IvsModule::list_unreleased(std::vector<std::string> &out) const {
    std::lock_guard lock(mutex_);
    for (const auto &ch : channels_) {
        if (!ch) continue;
        // Taken inside the module's mutex, the same order as in destroy_channel; the reverse order
        // in either place could deadlock.
        std::lock_guard channel_lock(ch->mutex);
        if (!ch->lent.empty()) {
            out.push_back(std::to_string(ch->lent.size()) + " result set(s) of IVS channel " + std::to_string(ch->id));
        }
    }
}

}  // namespace kestrum

// ---- The C interface ----

using kestrum::block_call;
using kestrum::Call;
using kestrum::IvsModule;
using kestrum::record;

extern "C" {

int32_t QM_MPI_IVS_CreateChn(int32_t chn, const IvsChannelAttr *attr) {
    return block_call<IvsModule>(Call::IVS_CreateChn, {chn}, {record(attr)},
                                 [&](IvsModule &ivs) { return ivs.create_channel(chn, attr); });
}

int32_t QM_MPI_IVS_DestroyChn(int32_t chn) {
    return block_call<IvsModule>(Call::IVS_DestroyChn, {chn}, {},
                                 [&](IvsModule &ivs) { return ivs.destroy_channel(chn); });
}

// On success the block that results points to stays owned by the channel and readable until
// QM_MPI_IVS_ReleaseResults is called with it.
int32_t QM_MPI_IVS_GetResults(int32_t chn, IvsResults *results, int32_t wait_ms) {
    return block_call<IvsModule>(Call::IVS_GetResults, {chn, wait_ms}, {record(results)},
                                 [&](IvsModule &ivs) { return ivs.get_results(chn, results, wait_ms); });
}

int32_t QM_MPI_IVS_ReleaseResults(int32_t chn, const IvsResults *results) {
    return block_call<IvsModule>(Call::IVS_ReleaseResults, {chn}, {record(results)},
                                 [&](IvsModule &ivs) { return ivs.release_results(chn, results); });
}

}  // extern "C"
