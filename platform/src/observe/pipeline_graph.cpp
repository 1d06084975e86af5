#include "pipeline_graph.h"

#include "report.h"
#include "shown.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kestrum {
namespace {

// Text inside a Graphviz double-quoted string: quotes and backslashes escaped.
std::string escaped(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

std::string dot_string(std::string_view text) {
    return '"' + escaped(text) + '"';
}

// A node's label: its title centred, then one left-aligned line per attribute.
std::string node_label(const GraphNode &node) {
    std::string text = escaped(node.title) + "\\n";
    for (const auto &[name, value] : node.attrs) text += escaped(name) + ": " + escaped(value) + "\\l";
    return '"' + text + '"';
}

}  // namespace

GraphBlock &PipelineGraph::block(std::string id, std::string block_title) {
    const auto it = std::find_if(blocks.begin(), blocks.end(), [&](const GraphBlock &b) { return b.id == id; });
    if (it != blocks.end()) return *it;
    return blocks.emplace_back(GraphBlock{std::move(id), std::move(block_title), {}});
}

bool PipelineGraph::has_node(std::string_view id) const {
    return std::any_of(blocks.begin(), blocks.end(), [&](const GraphBlock &b) {
        return std::any_of(b.nodes.begin(), b.nodes.end(), [&](const GraphNode &n) { return n.id == id; });
    });
}

GraphNode port_node(const BindPoint &port, PortRole role) {
    const std::string dev = std::to_string(port.dev_id);
    const std::string chn = std::to_string(port.chn_id);
    switch (port.mod_id) {
        case MOD_ID_VI:
            return {"vi_dev" + dev + "_chn" + chn, "VI channel " + chn, {}};
        case MOD_ID_VPSS:
            if (role == PortRole::Destination) return {"vpss_grp" + dev, "VPSS group " + dev, {}};
            return {"vpss_grp" + dev + "_chn" + chn, "VPSS group " + dev + " channel " + chn, {}};
        case MOD_ID_VENC:
            return {"venc_chn" + chn, "VENC channel " + chn, {}};
        case MOD_ID_IVS:
            return {"ivs_chn" + chn, "IVS channel " + chn, {}};
        default:
            break;
    }
    const std::string mod = std::to_string(port.mod_id);
    return {"mod" + mod + "_dev" + dev + "_chn" + chn, "module " + mod + " device " + dev + " channel " + chn, {}};
}

std::string dot_text(const PipelineGraph &graph) {
    std::string out = "digraph pipeline {\n";
    out += "    label=" + dot_string(graph.title) + ";\n";
    out += "    labelloc=t;\n    rankdir=LR;\n    fontname=\"sans-serif\";\n";
    out += "    node [shape=box, style=rounded, fontname=\"sans-serif\", fontsize=10];\n";
    for (const GraphBlock &b : graph.blocks) {
        out += "    subgraph cluster_" + b.id + " {\n";
        out += "        label=" + dot_string(b.title) + ";\n";
        for (const GraphNode &n : b.nodes) out += "        " + n.id + " [label=" + node_label(n) + "];\n";
        out += "    }\n";
    }
    for (const GraphEdge &e : graph.edges) out += "    " + e.from + " -> " + e.to + ";\n";
    out += "}\n";
    return out;
}

std::string size_text(int64_t width, int64_t height) {
    return std::to_string(width) + "x" + std::to_string(height);
}

std::string rectangle_text(int64_t x, int64_t y, int64_t width, int64_t height) {
    return size_text(width, height) + " at " + std::to_string(x) + "," + std::to_string(y);
}

std::string pixel_format_text(int32_t pixel_format) {
    switch (pixel_format) {
        case KESTRUM_PIXEL_NV12:
            return "NV12";
        case KESTRUM_PIXEL_I420:
            return "I420";
        default:
            return std::to_string(pixel_format);
    }
}

std::string kept_frames_text(int32_t src, int32_t dst) {
    if (src <= 0 || dst <= 0) return "all";
    return std::to_string(dst) + " of every " + std::to_string(src);
}

std::unique_ptr<GraphWriter> GraphWriter::open(const std::string &dir, std::string *error) {
    // Another user's folder, or one that others may write in, could hold what they put there.
    UniqueFd fd = open_own_directory(dir, true, error);
    if (!fd) return nullptr;
    return std::unique_ptr<GraphWriter>(new GraphWriter(std::move(fd), shown(dir, Shape::Address)));
}

void GraphWriter::write(std::string_view call, const std::string &text) {
    if (ended_) return;
    char number[16];
    std::snprintf(number, sizeof number, "%03u", ++sequence_);
    const std::string name = std::string(number) + "-" + std::string(call) + ".dot";
    const int error = write_whole_file(dir_.get(), name, text);
    if (error == 0) return;
    report_on_stderr("KESTRUM_GRAPH \"%s\": \"%s\" cannot be written: %s; the graphs end here", path_.c_str(),
                     name.c_str(), std::strerror(error));
    ended_ = true;
}

void GraphWriter::give_up(std::string_view call, std::string_view reason) {
    if (ended_) return;
    count_failed_output();
    report_on_stderr("KESTRUM_GRAPH \"%s\": the graph after %.*s cannot be made: %.*s; the graphs end here",
                     path_.c_str(), static_cast<int>(call.size()), call.data(), static_cast<int>(reason.size()),
                     reason.data());
    ended_ = true;
}

}  // namespace kestrum
