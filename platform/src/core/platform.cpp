#include "platform.h"

#include "file_source.h"
#include "ivs.h"
#include "live_source.h"
#include "log.h"
#include "output_file.h"
#include "runtime.h"
#include "shown.h"
#include "venc.h"
#include "vi.h"
#include "vo.h"
#include "vpss.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace kestrum {
namespace {

constexpr int64_t kStartUs = 1000000;  // the pipeline's start: its first second

std::mutex g_current_mutex;
std::shared_ptr<Platform> g_current;

// Opens the camera's video file and decodes its first picture, so that a file that cannot be used
// stops the platform at start; without KESTRUM_FPS the camera runs at the file's own rate.
// Returns the line that says why the file cannot be used, or nothing; `turn_note` gets the line that
// tells of a turn the file asks for, said once the platform is up.
std::string prepare_video_file(PlatformSettings &settings, std::string *turn_note) {
    std::string error;
    const std::unique_ptr<FileSource> file = FileSource::open(settings.source_path, &error);
    if (!file)
        return "kestrum: KESTRUM_SOURCE=\"" + shown("file:" + settings.source_path, Shape::Source) +
               "\" cannot be used: " + error;
    if (!settings.fps_given && file->frame_rate() > 0) settings.fps = file->frame_rate();
    *turn_note = file->turn_note(shown(settings.source_path, Shape::Address));
    return {};
}

// Opens the camera's live stream or capture device once, for every channel, within the time-out;
// null, with the line that says why, when it cannot be opened.
std::unique_ptr<LiveSource> prepare_live_source(PlatformSettings &settings, std::vector<std::string> &errors) {
    std::string error;
    std::unique_ptr<LiveSource> live = LiveSource::open(settings, &error);
    if (!live) {
        errors.push_back("kestrum: KESTRUM_SOURCE=\"" + live_source_label(settings) + "\" cannot be used: " + error);
    }
    return live;
}

// The writer of the pipeline's graphs into the directory KESTRUM_GRAPH names; null, with the line
// that says why, when the directory cannot take them.
std::unique_ptr<GraphWriter> prepare_graph(const PlatformSettings &settings, std::vector<std::string> &errors) {
    std::string error;
    std::unique_ptr<GraphWriter> graph = GraphWriter::open(settings.graph_dir, &error);
    if (!graph) errors.push_back(setting_error("KESTRUM_GRAPH", settings.graph_dir, error));
    return graph;
}

bool is_live(CameraSource source) {
    return source == CameraSource::Url || source == CameraSource::Device;
}

}  // namespace

bool same_port(const BindPoint &a, const BindPoint &b) {
    return a.mod_id == b.mod_id && a.dev_id == b.dev_id && a.chn_id == b.chn_id;
}

Platform::Platform(PlatformSettings settings, std::unique_ptr<LiveSource> live, std::unique_ptr<GraphWriter> graph)
    : failed_outputs_at_start_(failed_outputs()),
      settings_(std::move(settings)),
      memory_(MemoryBlocks::create()),
      live_(std::move(live)),
      graph_(std::move(graph)) {
    // Every block of the platform, by module id.
    auto vi = std::make_unique<ViModule>(*this);
    vi_ = vi.get();
    modules_[MOD_ID_VI] = std::move(vi);
    modules_[MOD_ID_IVS] = std::make_unique<IvsModule>(*this);
    modules_[MOD_ID_VENC] = std::make_unique<VencModule>(*this);
    modules_[MOD_ID_VO] = std::make_unique<VoModule>(*this);
    modules_[MOD_ID_VPSS] = std::make_unique<VpssModule>(*this);
}

// A program may end without QM_MPI_SYS_Exit (after a failed teardown step): every block thread is
// stopped before any block is destroyed, so that no capture thread hands a frame to a block that is
// already gone.
Platform::~Platform() {
    vi_->stop();
    for (auto &[id, module] : modules_) module->stop();
}

std::shared_ptr<Platform> Platform::current() {
    std::lock_guard lock(g_current_mutex);
    return g_current;
}

int32_t Platform::start() {
    std::lock_guard lock(g_current_mutex);
    if (g_current) return status(MOD_ID_SYS, ERR_CODE_EXIST);
    note_run_beginning();
    std::vector<std::string> errors = Runtime::instance().setting_errors();
    SettingsRead read = read_platform_settings();
    errors.insert(errors.end(), read.errors.begin(), read.errors.end());
    std::string turn_note;
    if (read.errors.empty() && read.settings.source == CameraSource::File) {
        if (std::string why = prepare_video_file(read.settings, &turn_note); !why.empty()) errors.push_back(why);
    }
    std::unique_ptr<GraphWriter> graph;
    if (!read.settings.graph_dir.empty()) graph = prepare_graph(read.settings, errors);
    std::unique_ptr<LiveSource> live;
    if (errors.empty() && is_live(read.settings.source)) live = prepare_live_source(read.settings, errors);
    if (!errors.empty()) {
        for (const std::string &e : errors) std::fprintf(stderr, "%s\n", escape_controls(e).c_str());
        return status(MOD_ID_SYS, ERR_CODE_BAD_CONFIG);
    }
    g_current = std::make_shared<Platform>(std::move(read.settings), std::move(live), std::move(graph));
    if (!turn_note.empty()) platform_log(3, "QM_MPI_SYS_Init", "%s", turn_note.c_str());
    return kOk;
}

int32_t Platform::stop() {
    // From here on, an output that stalls holds the program's exit two seconds at most.
    note_run_ending();
    std::shared_ptr<Platform> platform;
    {
        std::lock_guard lock(g_current_mutex);
        platform.swap(g_current);
    }
    if (!platform) return status(MOD_ID_SYS, ERR_CODE_NOT_READY);
    return platform->shut_down();
}

int32_t Platform::shut_down() {
    stopping_ = true;
    // Sources first, so that no capture thread is left waiting on a block that is already stopped.
    vi_->stop();
    if (live_) live_->stop();
    for (auto &[id, module] : modules_) module->stop();
    std::vector<std::string> unreleased;
    for (auto &[id, module] : modules_) module->list_unreleased(unreleased);
    for (const std::string &line : unreleased) {
        platform_log(2, "QM_MPI_SYS_Exit", "not released by the program: %s", line.c_str());
    }
    std::vector<ChannelSummary> summary;
    // In the pipeline's order: the camera's source, the camera, then the blocks.
    if (live_) summary.push_back({live_->summary(), "", {}});
    vi_->summarize(summary);
    for (auto &[id, module] : modules_) {
        if (module.get() != vi_) module->summarize(summary);
    }
    for (const ChannelSummary &s : summary) platform_log(5, "QM_MPI_SYS_Exit", "%s", s.line.c_str());
    if (graph_) write_last_graph(summary);
    std::lock_guard lock(links_mutex_);
    links_.clear();
    // The platform is down all the same; the status tells the program that a file written for its run
    // is not whole (each output told why when it failed).
    return failed_outputs() == failed_outputs_at_start_ ? kOk : status(MOD_ID_SYS, ERR_CODE_IO);
}

Module *Platform::module(int32_t mod_id) const {
    const auto it = modules_.find(mod_id);
    return it == modules_.end() ? nullptr : it->second.get();
}

int32_t Platform::bind(const BindPoint &src, const BindPoint &dst) {
    Module *from = module(src.mod_id);
    Module *to = module(dst.mod_id);
    if (!from || !to || same_port(src, dst)) return status(MOD_ID_SYS, ERR_CODE_ILLEGAL_PARAM);
    if (int32_t st = from->check_port(src, PortRole::Source)) return st;
    if (int32_t st = to->check_port(dst, PortRole::Destination)) return st;
    std::lock_guard lock(links_mutex_);
    // A destination takes frames from one source only.
    for (const Link &l : links_) {
        if (same_port(l.dst, dst)) return status(MOD_ID_SYS, ERR_CODE_EXIST);
    }
    links_.push_back({src, dst});
    return kOk;
}

int32_t Platform::unbind(const BindPoint &src, const BindPoint &dst) {
    std::lock_guard lock(links_mutex_);
    const auto it = std::find_if(links_.begin(), links_.end(),
                                 [&](const Link &l) { return same_port(l.src, src) && same_port(l.dst, dst); });
    if (it == links_.end()) return status(MOD_ID_SYS, ERR_CODE_UNEXIST);
    links_.erase(it);
    return kOk;
}

std::vector<BindPoint> Platform::destinations_of(const BindPoint &src) const {
    std::vector<BindPoint> out;
    std::lock_guard lock(links_mutex_);
    for (const Link &l : links_) {
        if (same_port(l.src, src)) out.push_back(l.dst);
    }
    return out;
}

bool Platform::is_bound_source(const BindPoint &src) const {
    std::lock_guard lock(links_mutex_);
    return std::any_of(links_.begin(), links_.end(), [&](const Link &l) { return same_port(l.src, src); });
}

bool Platform::is_bound_destination(const BindPoint &dst) const {
    std::lock_guard lock(links_mutex_);
    return std::any_of(links_.begin(), links_.end(), [&](const Link &l) { return same_port(l.dst, dst); });
}

bool Platform::is_fed(const BindPoint &dst) const {
    BindPoint src{};
    {
        std::lock_guard lock(links_mutex_);
        const auto it =
            std::find_if(links_.begin(), links_.end(), [&](const Link &l) { return same_port(l.dst, dst); });
        if (it == links_.end()) return false;
        src = it->src;
    }
    const Module *from = module(src.mod_id);
    return from && from->produces(src);
}

PipelineGraph Platform::graph(std::string title) const {
    PipelineGraph out;
    out.title = std::move(title);
    // In the pipeline's order, as the summary at exit.
    vi_->describe(out);
    for (const int32_t id : {MOD_ID_VPSS, MOD_ID_VENC, MOD_ID_IVS, MOD_ID_VO}) module(id)->describe(out);
    {
        std::lock_guard lock(links_mutex_);
        for (const Link &l : links_) {
            // A port may be bound before its channel is set up: it still gets its node, in its block.
            for (auto [port, role] : {std::pair{l.src, PortRole::Source}, std::pair{l.dst, PortRole::Destination}}) {
                GraphNode node = port_node(port, role);
                if (out.has_node(node.id)) continue;
                node.add("state", "not set up");
                auto [block_id, block_title] = port_block(port);
                out.block(std::move(block_id), std::move(block_title)).nodes.push_back(std::move(node));
            }
            out.edges.push_back({port_node(l.src, PortRole::Source).id, port_node(l.dst, PortRole::Destination).id,
                                 EdgeKind::Bind, ""});
        }
    }
    // The program, where it takes frames out of a block or sends them in.
    if (std::any_of(out.edges.begin(), out.edges.end(), [](const GraphEdge &e) { return e.kind == EdgeKind::Program; }))
        out.blocks.push_back(GraphBlock{"", "", {program_node()}});
    return out;
}

void Platform::write_graph(Call call) noexcept {
    try {
        if (graph_->ended()) return;
        const std::string title = std::to_string(graph_->next_number()) + ": after " + info(call).name;
        graph_->write(info(call).name, graph(title));
    } catch (const std::exception &e) {
        graph_->give_up(info(call).name, e.what());
    } catch (...) {
        graph_->give_up(info(call).name, "an unknown failure");
    }
}

void Platform::write_last_graph(const std::vector<ChannelSummary> &summary) noexcept {
    std::lock_guard lock(graph_mutex_);
    try {
        std::map<std::string, NodeFrames> frames;
        for (const ChannelSummary &s : summary) {
            if (!s.node.empty()) frames[s.node] = s.frames;
        }
        graph_->write_last(frames);
    } catch (const std::exception &e) {
        graph_->give_up("QM_MPI_SYS_Exit", e.what());
    } catch (...) {
        graph_->give_up("QM_MPI_SYS_Exit", "an unknown failure");
    }
}

void Platform::note_capture() {
    if (started_.load(std::memory_order_acquire)) return;
    const int64_t now_us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    int64_t first_us = 0;
    if (first_capture_us_.compare_exchange_strong(first_us, now_us) || now_us - first_us < kStartUs) return;
    if (started_.exchange(true)) return;
    for (auto &[id, module] : modules_) module->mark_started();
}

void Platform::send_on(const BindPoint &src, const FramePtr &frame, WhenFull when_full, std::stop_token stop) {
    for (const BindPoint &dst : destinations_of(src)) {
        if (Module *to = module(dst.mod_id)) to->receive(dst, frame, when_full, stop);
    }
}

}  // namespace kestrum
