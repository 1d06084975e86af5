// What the platform asks of each block: which of its ports exist, whether a port is producing
// frames, taking frames bound into it, stopping its threads at platform exit, and its part of the
// pipeline's graph.
#pragma once

#include "frame.h"
#include "port.h"

#include <kestrum/kestrum_common.h>

#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

namespace kestrum {

struct ChannelSummary;
struct PipelineGraph;

// How a producer hands a frame on when the receiver's queue is full.
enum class WhenFull { DropOldest, Wait };

class Module {
public:
    virtual ~Module() = default;

    // 0 when the block has this port in this role, else the status that says why not.
    virtual int32_t check_port(const BindPoint &port, PortRole role) const = 0;

    // True while the source port produces frames (enabled, started, and fed itself).
    virtual bool produces(const BindPoint &) const { return false; }

    // Takes a frame bound into the destination port. With WhenFull::Wait it returns only once the
    // frame is queued, or when `stop` is requested.
    virtual void receive(const BindPoint &, const FramePtr &, WhenFull, std::stop_token) {}

    // Stops every thread of the block; called once, at platform exit, before destruction.
    virtual void stop() = 0;

    // One line for each kind of buffer the program still holds, e.g. "1 frame of VI channel 0".
    virtual void list_unreleased(std::vector<std::string> &) const {}

    // One line for each channel that saw frames: in, out, dropped, rate, with its figures for the
    // pipeline's last graph (flow_counters.h).
    virtual void summarize(std::vector<ChannelSummary> &) const {}

    // The pipeline's first second is over: each channel notes its drops so far, which the summary
    // tells apart from the later ones.
    virtual void mark_started() {}

    // Its devices, channels, groups and layers in use, as nodes with their attributes, and the
    // binds it keeps itself, as edges (pipeline_graph.h).
    virtual void describe(PipelineGraph &) const {}
};

}  // namespace kestrum
