// Motion detector: channels 0 to 3. A created channel analyses the frames bound into it on its own
// thread and queues one result set for every analysed frame (the oldest is dropped when the program
// falls behind); GetResults lends the oldest set until ReleaseResults gives it back. With a test
// script (KESTRUM_IVS_SCRIPT) a channel hands out the script's sets instead of its own. With
// KESTRUM_IVS_VIEW each channel shows the frames it analysed, with their regions (ivs_view.h).
#pragma once

#include "bounded_queue.h"
#include "flow_counters.h"
#include "frame.h"
#include "ivs_view.h"
#include "module.h"
#include "vo_sink.h"

#include <kestrum/kestrum_ivs.h>

#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace kestrum {

class Platform;

class IvsModule : public Module {
public:
    static constexpr int32_t kModuleId = MOD_ID_IVS;

    explicit IvsModule(Platform &platform);
    ~IvsModule() override;

    int32_t create_channel(int32_t chn, const IvsChannelAttr *attr);
    int32_t destroy_channel(int32_t chn);
    int32_t get_results(int32_t chn, IvsResults *results, int32_t wait_ms);
    int32_t release_results(int32_t chn, const IvsResults *results);

    int32_t check_port(const BindPoint &port, PortRole role) const override;
    void receive(const BindPoint &port, const FramePtr &frame, WhenFull when_full, std::stop_token stop) override;
    void stop() override;
    void list_unreleased(std::vector<std::string> &out) const override;
    void summarize(std::vector<ChannelSummary> &out) const override;
    void mark_started() override;
    void describe(PipelineGraph &graph) const override;

    // Result sets of a channel dropped so far because the program did not take them in time.
    uint64_t dropped_results(int32_t chn) const;

private:
    class Channel;

    int32_t check_channel(int32_t chn) const;
    std::shared_ptr<Channel> channel(int32_t chn) const;
    // What channel `chn` dropped, and why, over the platform's life; the caller holds `mutex_`.
    Drops drops(size_t chn) const;
    int32_t answer_missing_channel(int32_t wait_ms);
    // The view of a channel about to be created, when the settings ask for one; the caller holds `mutex_`.
    int32_t open_view(int32_t chn, const IvsChannelAttr &attr, std::unique_ptr<IvsView> *view);

    Platform &platform_;
    mutable std::mutex mutex_;  // guards the members below; taken before a channel's, never after
    std::condition_variable stopped_;
    bool stopping_ = false;
    std::array<std::shared_ptr<Channel>, KESTRUM_IVS_MAX_CHN> channels_;
    std::unique_ptr<DisplayOutputs> view_outputs_;  // from the first channel's view on
    // Over the platform's life, whatever channels came and went: frames analysed, result sets handed out.
    std::array<FlowCounters, KESTRUM_IVS_MAX_CHN> flow_;
    std::array<Drops, KESTRUM_IVS_MAX_CHN> drops_before_{};  // of the channels destroyed since
    // Frames and result sets on their way when their channel was destroyed; counted by the channels.
    std::array<std::atomic<uint64_t>, KESTRUM_IVS_MAX_CHN> let_go_{};
};

}  // namespace kestrum
