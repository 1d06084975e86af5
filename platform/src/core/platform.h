// The platform between QM_MPI_SYS_Init and QM_MPI_SYS_Exit: its settings, its memory blocks, its
// blocks and the binds between their ports.
#pragma once

#include "calls.h"
#include "flow_counters.h"
#include "mb.h"
#include "module.h"
#include "pipeline_graph.h"
#include "runtime.h"
#include "settings.h"
#include "signal_watch.h"
#include "status.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace kestrum {

class LiveSource;
class ViModule;

class Platform {
public:
    // `live`: the camera's live source, opened already, when the settings name one; `graph`: the
    // writer of the pipeline's graphs, when the settings ask for them.
    explicit Platform(PlatformSettings settings, std::unique_ptr<LiveSource> live = nullptr,
                      std::unique_ptr<GraphWriter> graph = nullptr);
    ~Platform();
    Platform(const Platform &) = delete;
    Platform &operator=(const Platform &) = delete;

    // The running platform, or null outside Init..Exit. Holding the pointer keeps it alive.
    static std::shared_ptr<Platform> current();
    static int32_t start();
    static int32_t stop();

    const PlatformSettings &settings() const { return settings_; }
    MemoryBlocks &memory() { return *memory_; }
    ViModule &vi() { return *vi_; }
    LiveSource *live_source() const { return live_.get(); }
    Module *module(int32_t mod_id) const;
    // A block as its own class; each block class names the module id it serves (kModuleId).
    template <class Block>
    Block &block() const {
        return *static_cast<Block *>(module(Block::kModuleId));
    }

    int32_t bind(const BindPoint &src, const BindPoint &dst);
    int32_t unbind(const BindPoint &src, const BindPoint &dst);
    std::vector<BindPoint> destinations_of(const BindPoint &src) const;
    bool is_bound_source(const BindPoint &src) const;
    bool is_bound_destination(const BindPoint &dst) const;
    // True while something bound into dst produces frames.
    bool is_fed(const BindPoint &dst) const;

    // A camera channel is about to capture a frame: the first second after the pipeline's first frame
    // is its start, and at its end every block notes its drops so far.
    void note_capture();

    // True from the start of the platform's exit: a frame a block lets go from now on was still on its
    // way, not dropped.
    bool stopping() const { return stopping_.load(); }

    // Hands a frame from a source port to every port bound to it.
    void send_on(const BindPoint &src, const FramePtr &frame, WhenFull when_full, std::stop_token stop);

    bool draws_graph() const { return graph_ != nullptr; }
    // Runs `change`, a call that changes the pipeline, and writes the pipeline's graph once it has
    // succeeded. Such calls run one at a time, so that each graph shows the pipeline as its call
    // left it.
    template <class Change>
    int32_t changing(Call call, Change &&change) {
        std::lock_guard lock(graph_mutex_);
        const int32_t st = change();
        if (st == kOk) write_graph(call);
        return st;
    }
    // The pipeline as it stands, titled `title`.
    PipelineGraph graph(std::string title) const;

private:
    // 0, or ERR_CODE_IO when a file written for the run (a saved channel, the trace, a Y4M display...)
    // failed or was given up: it is incomplete.
    int32_t shut_down();
    void write_graph(Call call) noexcept;
    // The last graph: the run's pipeline with the frames of the summary at exit.
    void write_last_graph(const std::vector<ChannelSummary> &summary) noexcept;

    // For the run's length, the program's stop signals are seen by the platform too: a stalled output
    // is given up once the run was asked to end (output_file.h), also where a thread of the program
    // waits in a platform call for it and main never reaches QM_MPI_SYS_Exit.
    const SignalWatch stop_signals_;
    const uint64_t failed_outputs_at_start_;
    PlatformSettings settings_;
    std::shared_ptr<MemoryBlocks> memory_;
    std::unique_ptr<LiveSource> live_;  // outlives the blocks, whose camera channels read it
    std::map<int32_t, std::unique_ptr<Module>> modules_;
    ViModule *vi_ = nullptr;

    struct Link {
        BindPoint src;
        BindPoint dst;
    };
    mutable std::mutex links_mutex_;
    std::vector<Link> links_;

    std::atomic<int64_t> first_capture_us_{0};  // CLOCK_MONOTONIC; 0: none yet
    std::atomic<bool> started_{false};          // the pipeline's first second is over
    std::atomic<bool> stopping_{false};         // the platform's exit has begun

    std::mutex graph_mutex_;  // held by a changing call and its graph
    std::unique_ptr<GraphWriter> graph_;
};

// One C entry point's work on the running platform: counted, faulted and traced as `call`, then
// `body` with the platform (and the pipeline's graph after it, when asked for), or the answer that
// it is not running. Every entry point goes through here or through block_call.
template <class Body>
int32_t platform_call(Call call, std::initializer_list<int64_t> args, std::initializer_list<RecordArg> records,
                      Body &&body) noexcept {
    return traced_call(call, args, records, [&] {
        const std::shared_ptr<Platform> platform = Platform::current();
        if (!platform) return status(info(call).module, ERR_CODE_NOT_READY);
        if (!platform->draws_graph() || !changes_pipeline(call)) return body(*platform);
        return platform->changing(call, [&] { return body(*platform); });
    });
}

// The same for an operation of one block: `body` gets the block.
template <class Block, class Body>
int32_t block_call(Call call, std::initializer_list<int64_t> args, std::initializer_list<RecordArg> records,
                   Body &&body) noexcept {
    return platform_call(call, args, records, [&](Platform &platform) { return body(platform.block<Block>()); });
}

bool same_port(const BindPoint &a, const BindPoint &b);

}  // namespace kestrum
