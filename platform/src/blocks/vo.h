// Display output: device 0, its layers and channel 0 of each layer. An enabled layer composes the
// frames sent to its channel into pictures of its display size and hands them to its output
// (vo_sink.h).
//
// Each call is refused with a status in a state where it does not apply:
//   device   SetPubAttr while the device is disabled; Enable once it is configured; Disable once
//            no enabled layer is bound to it.
//   layer    BindLayer while the layer is unbound and the device disabled; SetLayerAttr and
//            SetLayerSpliceMode while the layer is bound and disabled; EnableLayer once it is
//            configured and its device enabled; DisableLayer once its channel is disabled;
//            UnBindLayer once the layer and its device are disabled. Unbinding forgets the layer's
//            attributes, disabling it forgets its channel's.
//   channel  SetChnAttr while the layer is enabled and the channel disabled; EnableChn once the
//            channel is configured; DisableChn while it is enabled.
//   SendFrame only to an enabled channel; CloseFd once no layer is bound.
#pragma once

#include "flow_counters.h"
#include "lost_frames.h"
#include "module.h"
#include "pipeline_graph.h"
#include "vo_picture.h"
#include "vo_sink.h"

#include <kestrum/kestrum_vo.h>

#include <array>
#include <memory>
#include <mutex>

namespace kestrum {

class Platform;
class LayerOutput;

class VoModule : public Module {
public:
    static constexpr int32_t kModuleId = MOD_ID_VO;

    explicit VoModule(Platform &platform);
    ~VoModule() override;

    int32_t bind_layer(int32_t layer, int32_t dev, int32_t mode);
    int32_t unbind_layer(int32_t layer, int32_t dev);
    int32_t set_public_attr(int32_t dev, const VoPublicAttr *attr);
    int32_t enable_device(int32_t dev);
    int32_t disable_device(int32_t dev);
    int32_t set_layer_attr(int32_t layer, const VoLayerAttr *attr);
    int32_t set_splice_mode(int32_t layer, int32_t mode);
    int32_t enable_layer(int32_t layer);
    int32_t disable_layer(int32_t layer);
    int32_t set_channel_attr(int32_t layer, int32_t chn, const VoChannelAttr *attr);
    int32_t enable_channel(int32_t layer, int32_t chn);
    int32_t disable_channel(int32_t layer, int32_t chn);
    int32_t send_frame(int32_t layer, int32_t chn, const CameraFrame *frame, int32_t wait_ms);
    int32_t close_outputs();

    // Frames a layer has shown since it was last enabled, how many of them its output dropped, and
    // (once closed) how many were still waiting for the screen.
    struct LayerCounts {
        uint64_t shown = 0;
        uint64_t dropped = 0;
        uint64_t waiting = 0;
    };
    LayerCounts counts(int32_t layer) const;

    int32_t check_port(const BindPoint &port, PortRole role) const override;
    void stop() override;
    void summarize(std::vector<ChannelSummary> &out) const override;
    void mark_started() override;
    void describe(PipelineGraph &graph) const override;

private:
    struct Channel {
        VoChannelAttr attr{};
        bool configured = false;
        bool enabled = false;
    };
    struct Layer {
        int32_t device = -1;  // the device it is bound to, or -1
        VoLayerAttr attr{};
        bool configured = false;
        int32_t splice_mode = VO_SPLICE_OVERLAY;
        bool enabled = false;
        Channel channel;
        std::shared_ptr<LayerOutput> output;  // while enabled
    };

    // The nodes of the pipeline's graph; the caller holds `mutex_`.
    GraphNode device_node() const;
    GraphNode layer_node(size_t layer) const;
    GraphNode channel_node(size_t layer) const;
    int32_t check_layer(int32_t layer) const;
    int32_t check_channel(int32_t layer, int32_t chn) const;
    bool device_has_enabled_layer(int32_t dev) const;
    bool any_layer_bound() const;
    // What the layer dropped, and why, as the summary counts it; the caller holds `mutex_`.
    Drops drops(size_t layer) const;
    // A closed output's pictures that it took and never showed: withdrawn from the layer's frames
    // out, and counted dropped, or on their way when it closed; the caller holds `mutex_`.
    void count_unshown(size_t layer, const LayerCounts &closed, bool at_exit);

    Platform &platform_;
    mutable std::mutex mutex_;  // guards every member below
    VoPublicAttr device_attr_{};
    bool device_configured_ = false;
    bool device_enabled_ = false;
    std::array<Layer, KESTRUM_VO_MAX_LAYER> layers_;
    std::array<LayerCounts, KESTRUM_VO_MAX_LAYER> closed_counts_{};  // of each layer's last enabled period
    // Over the platform's life: frames sent to each layer, frames it showed.
    std::array<FlowCounters, KESTRUM_VO_MAX_LAYER> flow_;
    std::array<LostFrames, KESTRUM_VO_MAX_LAYER> lost_;  // frames not drawn for want of memory
    // Over the platform's life: drops other than `lost_`'s and the open output's, and frames still
    // waiting for the screen when the layer was disabled, or at exit.
    std::array<Drops, KESTRUM_VO_MAX_LAYER> drops_{};
    std::array<uint64_t, KESTRUM_VO_MAX_LAYER> stopped_{};
    std::array<uint64_t, KESTRUM_VO_MAX_LAYER> waiting_at_exit_{};
    std::unique_ptr<DisplayOutputs> outputs_;  // open from the first bind until CloseFd
};

}  // namespace kestrum
