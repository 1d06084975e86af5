#include "pipeline_graph.h"

#include "report.h"
#include "shown.h"

#include <kestrum/kestrum_vpss.h>

#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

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

// The grid the nodes stand on, in inches: a column wider than a node and the label of an arrow, a row
// taller than a node of twelve lines.
constexpr double kColumnInches = 4.0;
constexpr double kRowInches = 2.6;
constexpr double kNodeInches = 2.4;  // a node's least width: the columns line up
constexpr double kBoxGapInches = 0.8;
constexpr double kLineInches = 0.1528;
constexpr double kNodeMarginInches = 0.111;
constexpr double kLeastNodeHeightInches = 0.5;
constexpr double kTitleCharInches = 0.11;  // a character of the 14-point title, at most

std::string place_text(double x, double y) {
    char text[48];
    std::snprintf(text, sizeof text, "\"%.2f,%.2f!\"", x, y);
    return text;
}

// The box a column's nodes stand in: the camera's, the scaler's, the encoder's, ...
int box_of(GraphColumn column) {
    switch (column) {
        case GraphColumn::CameraDevice:
        case GraphColumn::CameraChannel:
            return 0;
        case GraphColumn::ScalerGroup:
        case GraphColumn::ScalerChannel:
            return 1;
        case GraphColumn::DisplayChannel:
        case GraphColumn::DisplayLayer:
        case GraphColumn::DisplayDevice:
            return 2;
        default:
            return 3 + static_cast<int>(column);
    }
}

// Where the node's column stands among the columns in use: a column further on, and more between two
// boxes, for the margins of the boxes and the label of the arrow that crosses them.
double column_x(GraphColumn column, const std::vector<GraphColumn> &columns) {
    double x = 0;
    for (size_t i = 1; i < columns.size() && columns[i - 1] != column; ++i)
        x += kColumnInches + (box_of(columns[i]) != box_of(columns[i - 1]) ? kBoxGapInches : 0.0);
    return x;
}

// A node's height as Graphviz makes it: a line of 10-point text for its title and each attribute,
// within its margins, and never below its least height.
double node_height(const GraphNode &n) {
    return std::max(kLeastNodeHeightInches, kNodeMarginInches + kLineInches * static_cast<double>(1 + n.attrs.size()));
}

// Where a row's nodes begin, from the top: they hang from it, so that a node that grows (an attribute
// more) moves nothing above it, and the graph's top stays where it was.
double row_top(int row) {
    return -static_cast<double>(row) * kRowInches;
}

// The centre of the node, which is what Graphviz places (rows go down the page).
double node_y(const GraphNode &n) {
    return row_top(n.row) - node_height(n) / 2;
}

// Two points that nothing draws at the corners of a block's box: Graphviz fits a box tight around
// its nodes, and these give it a margin, and room above for its title.
std::string box_corners(const GraphBlock &block, const std::vector<GraphColumn> &columns) {
    double left = 1e9, right = -1e9, top = -1e9, bottom = 1e9;
    for (const GraphNode &n : block.nodes) {
        left = std::min(left, column_x(n.column, columns));
        right = std::max(right, column_x(n.column, columns));
        top = std::max(top, row_top(n.row));
        bottom = std::min(bottom, row_top(n.row) - node_height(n));
    }
    const double half_width = kNodeInches / 2 + 0.15;
    const std::string corner = " [shape=point, style=invis, width=0, height=0, pos=";
    return "        " + block.id + "_corner0" + corner + place_text(left - half_width, top + 0.4) + "];\n        " +
           block.id + "_corner1" + corner + place_text(right + half_width, bottom - 0.15) + "];\n";
}

// A point that nothing draws, as far right of the leftmost node as the graph's title is long: Graphviz
// widens a graph narrower than its title on both sides, which would move its nodes.
std::string title_room(const PipelineGraph &graph, const std::vector<GraphColumn> &columns) {
    double left = 0;
    for (const GraphBlock &b : graph.blocks) {
        for (const GraphNode &n : b.nodes) left = std::min(left, column_x(n.column, columns));
    }
    const double width = kTitleCharInches * static_cast<double>(graph.title.size());
    return "    title_room [shape=point, style=invis, width=0, height=0, pos=" +
           place_text(left - kNodeInches / 2 + width, 0.0) + "];\n";
}

std::string node_line(const GraphNode &n, const std::vector<GraphColumn> &columns) {
    std::string line =
        n.id + " [label=" + node_label(n) + ", pos=" + place_text(column_x(n.column, columns), node_y(n));
    if (n.id == kProgramNode) line += ", style=\"rounded,bold\"";
    return line + "];\n";
}

std::string edge_line(const GraphEdge &e) {
    std::string line = "    " + e.from + " -> " + e.to;
    std::vector<std::string> attrs;
    if (e.kind == EdgeKind::Within) attrs.emplace_back("color=gray40");
    if (e.kind == EdgeKind::Program) attrs.emplace_back("style=dashed");
    if (!e.label.empty()) attrs.push_back("label=" + dot_string(e.label));
    for (size_t i = 0; i < attrs.size(); ++i) line += (i == 0 ? " [" : ", ") + attrs[i];
    return line + (attrs.empty() ? ";\n" : "];\n");
}

// A folder name of the run's own: its start (UTC, to the millisecond), the program and the process,
// so that the folders of runs sort in the order they began; the program's name kept to letters,
// digits, '.', '_' and '-'.
std::string run_folder_name() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm utc{};
    gmtime_r(&now.tv_sec, &utc);
    char when[32];
    std::strftime(when, sizeof when, "%Y%m%dT%H%M%S", &utc);
    std::string program;
    for (const char *c = program_invocation_short_name; *c != '\0' && program.size() < 64; ++c) {
        const bool plain = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') ||
                           *c == '.' || *c == '_' || *c == '-';
        program += plain ? *c : '_';
    }
    char text[160];
    std::snprintf(text, sizeof text, "%s.%03ldZ-%s-%d", when, now.tv_nsec / 1000000, program.c_str(),
                  static_cast<int>(getpid()));
    return text;
}

// "N frames" along an edge: what the node it enters took in, else what the node it leaves handed on.
std::string frames_along(const GraphEdge &e, const std::map<std::string, NodeFrames> &frames) {
    if (const auto to = frames.find(e.to); to != frames.end()) return std::to_string(to->second.in) + " frames";
    if (const auto from = frames.find(e.from); from != frames.end())
        return std::to_string(from->second.out) + " frames";
    return {};
}

// The summary's figures of a node, a line each, so that the node stays narrow.
void add_frames(GraphNode &node, const NodeFrames &f) {
    node.add("frames in", std::to_string(f.in)).add("out", std::to_string(f.out));
    node.add("dropped", std::to_string(f.dropped));
    for (const auto &[count, why] : f.reasons) node.add(std::string("- ") + why, std::to_string(count));
    if (f.in_flight != 0) node.add("in flight at exit", std::to_string(f.in_flight));
}

}  // namespace

GraphNode program_node() {
    return {std::string(kProgramNode), shown(program_invocation_short_name, Shape::Text), {}, GraphColumn::Program, 0};
}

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
            return {"vi_dev" + dev + "_chn" + chn, "VI channel " + chn, {}, GraphColumn::CameraChannel, port.chn_id};
        case MOD_ID_VPSS:
            // A group's channels stand one below the other, from the group's row on.
            if (role == PortRole::Destination) {
                return {"vpss_grp" + dev,
                        "VPSS group " + dev,
                        {},
                        GraphColumn::ScalerGroup,
                        port.dev_id * KESTRUM_VPSS_MAX_CHN};
            }
            return {"vpss_grp" + dev + "_chn" + chn,
                    "VPSS group " + dev + " channel " + chn,
                    {},
                    GraphColumn::ScalerChannel,
                    port.dev_id * KESTRUM_VPSS_MAX_CHN + port.chn_id};
        case MOD_ID_VENC:
            return {"venc_chn" + chn, "VENC channel " + chn, {}, GraphColumn::Encoder, port.chn_id};
        case MOD_ID_IVS:
            return {"ivs_chn" + chn, "IVS channel " + chn, {}, GraphColumn::Detector, port.chn_id};
        default:
            break;
    }
    const std::string mod = std::to_string(port.mod_id);
    return {"mod" + mod + "_dev" + dev + "_chn" + chn,
            "module " + mod + " device " + dev + " channel " + chn,
            {},
            GraphColumn::Program,
            port.chn_id + 1};
}

std::pair<std::string, std::string> port_block(const BindPoint &port) {
    switch (port.mod_id) {
        case MOD_ID_VI:
            return {"vi", "VI camera"};
        case MOD_ID_VPSS:
            return {"vpss", "VPSS scaler"};
        case MOD_ID_VENC:
            return {"venc", "VENC encoder"};
        case MOD_ID_IVS:
            return {"ivs", "IVS motion detector"};
        default:
            return {"unknown", "module " + std::to_string(port.mod_id)};
    }
}

std::string dot_text(const PipelineGraph &graph, const std::vector<GraphColumn> &columns) {
    std::string out = "digraph pipeline {\n";
    out += "    label=" + dot_string(graph.title) + ";\n";
    out +=
        "    labelloc=t;\n    layout=neato;\n    notranslate=true;\n    splines=line;\n    fontname=\"sans-serif\";\n";
    out += "    node [shape=box, style=rounded, fontname=\"sans-serif\", fontsize=10, width=2.4];\n";
    out += "    edge [fontname=\"sans-serif\", fontsize=9];\n";
    for (const GraphBlock &b : graph.blocks) {
        if (b.id.empty()) {
            for (const GraphNode &n : b.nodes) out += "    " + node_line(n, columns);
            continue;
        }
        out += "    subgraph cluster_" + b.id + " {\n";
        out += "        label=" + dot_string(b.title) + ";\n";
        for (const GraphNode &n : b.nodes) out += "        " + node_line(n, columns);
        out += box_corners(b, columns);
        out += "    }\n";
    }
    out += title_room(graph, columns);
    for (const GraphEdge &e : graph.edges) out += edge_line(e);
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
    // The run's own folder, made new: a name already taken (a run of the same process in the same
    // millisecond) takes a number after it.
    std::string name, why;
    UniqueFd run = make_new_own_subdirectory(fd.get(), run_folder_name(), &name, &why);
    if (!run) {
        *error = "a folder for the run's graphs in it: " + why;
        return nullptr;
    }
    std::string shown_dir = shown(dir, Shape::Address);
    while (shown_dir.size() > 1 && shown_dir.back() == '/') shown_dir.pop_back();
    return std::unique_ptr<GraphWriter>(new GraphWriter(std::move(run), shown_dir + "/" + name));
}

void GraphWriter::remember(const PipelineGraph &graph) {
    for (const GraphBlock &b : graph.blocks) {
        auto block = std::find_if(seen_blocks_.begin(), seen_blocks_.end(),
                                  [&](const GraphBlock &seen) { return seen.id == b.id; });
        if (block == seen_blocks_.end()) block = seen_blocks_.insert(seen_blocks_.end(), GraphBlock{b.id, b.title, {}});
        for (const GraphNode &n : b.nodes) {
            columns_.insert(n.column);
            auto node = std::find_if(block->nodes.begin(), block->nodes.end(),
                                     [&](const GraphNode &seen) { return seen.id == n.id; });
            if (node == block->nodes.end()) {
                block->nodes.push_back(n);
            } else {
                *node = n;
            }
        }
    }
    // The display's columns come together, right of the program's, in whatever order its device, layers
    // and channels are set up: no node moves when the next is made.
    if (columns_.count(GraphColumn::DisplayChannel) || columns_.count(GraphColumn::DisplayLayer) ||
        columns_.count(GraphColumn::DisplayDevice)) {
        columns_.insert(
            {GraphColumn::Program, GraphColumn::DisplayChannel, GraphColumn::DisplayLayer, GraphColumn::DisplayDevice});
    }
    for (const GraphEdge &e : graph.edges) {
        if (e.kind == EdgeKind::Program) continue;
        const bool known = std::any_of(seen_edges_.begin(), seen_edges_.end(), [&](const GraphEdge &seen) {
            return seen.from == e.from && seen.to == e.to && seen.kind == e.kind;
        });
        if (!known) seen_edges_.push_back(e);
    }
}

void GraphWriter::write(std::string_view call, const PipelineGraph &graph) {
    if (ended_) return;
    remember(graph);
    write_file(call, dot_text(graph, {columns_.begin(), columns_.end()}));
}

void GraphWriter::write_last(const std::map<std::string, NodeFrames> &frames) {
    if (ended_) return;
    PipelineGraph graph;
    graph.title = std::to_string(next_number()) +
                  ": the run's pipeline at QM_MPI_SYS_Exit, and the frames that went along each arrow";
    for (GraphBlock block : seen_blocks_) {
        // The run's nodes as they were last seen: their state then is not the run's.
        for (GraphNode &n : block.nodes) {
            std::erase_if(n.attrs, [](const auto &attr) { return attr.first == "state"; });
            if (const auto it = frames.find(n.id); it != frames.end()) add_frames(n, it->second);
        }
        if (block.id.empty()) continue;  // the program: below, where it took or sent frames
        graph.blocks.push_back(std::move(block));
    }
    for (GraphEdge e : seen_edges_) {
        e.label = frames_along(e, frames);
        graph.edges.push_back(std::move(e));
    }
    for (const auto &[node, f] : frames) {
        if (f.to_program != 0) {
            graph.edges.push_back(
                {node, std::string(kProgramNode), EdgeKind::Program, std::to_string(f.to_program) + " " + f.taken});
        }
        if (f.from_program != 0) {
            graph.edges.push_back(
                {std::string(kProgramNode), node, EdgeKind::Program, std::to_string(f.from_program) + " frames"});
        }
    }
    std::vector<GraphColumn> columns(columns_.begin(), columns_.end());
    if (std::any_of(graph.edges.begin(), graph.edges.end(),
                    [](const GraphEdge &e) { return e.kind == EdgeKind::Program; })) {
        graph.blocks.push_back(GraphBlock{"", "", {program_node()}});
        if (!columns_.count(GraphColumn::Program)) {
            columns_.insert(GraphColumn::Program);
            columns.assign(columns_.begin(), columns_.end());
        }
    }
    write_file("QM_MPI_SYS_Exit", dot_text(graph, columns));
}

void GraphWriter::write_file(std::string_view call, const std::string &text) {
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
