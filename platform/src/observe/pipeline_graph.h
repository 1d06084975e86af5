// The pipeline as a Graphviz graph (KESTRUM_GRAPH=DIR): after every call that changed it, a file
// NNN-CALL.dot of the pipeline as it then stands, in a folder of the run's own inside DIR; and at
// QM_MPI_SYS_Exit a last one, NNN-QM_MPI_SYS_Exit.dot, of every node and bind the run had, its arrows
// carrying the frames that went along them. One node per device, channel, group and layer in use,
// with its attributes, boxed by block; the program, as the node it takes streams or frames from and
// sends frames to; one edge per bind, and one from a device or group to each of its channels.
//
// Each node stands in a place of its own, the same in every graph of the run: a column per kind of
// node, in the order a frame passes them (camera, scaler group and its channels, encoder, detector,
// the program, the display), and a row by its number. The graph pins the places (neato's "pos"), so
// that Graphviz lays out nothing itself.
#pragma once

#include "output_file.h"
#include "port.h"

#include <kestrum/kestrum_common.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrum {

// The columns of the graph, left to right.
enum class GraphColumn {
    CameraDevice,
    CameraChannel,
    ScalerGroup,
    ScalerChannel,
    Encoder,
    Detector,
    Program,
    DisplayChannel,
    DisplayLayer,
    DisplayDevice,
};

struct GraphNode {
    std::string id;     // a Graphviz identifier, unique in the graph: "vi_dev0_chn1"
    std::string title;  // "VI channel 1"
    std::vector<std::pair<std::string, std::string>> attrs;  // ("size", "640x360"), in order
    GraphColumn column = GraphColumn::CameraDevice;
    int row = 0;

    GraphNode &add(std::string name, std::string value) {
        attrs.emplace_back(std::move(name), std::move(value));
        return *this;
    }
};

// The nodes of one block, drawn in one box.
struct GraphBlock {
    std::string id;     // "vi"; empty: the nodes stand in no box (the program)
    std::string title;  // "VI camera"
    std::vector<GraphNode> nodes;
};

enum class EdgeKind {
    Bind,     // a bind of the platform
    Within,   // inside a block: a device or group to its channel, a layer to its device
    Program,  // a call of the program that takes frames out of a block or sends them in
};

struct GraphEdge {
    std::string from;  // node ids
    std::string to;
    EdgeKind kind = EdgeKind::Bind;
    std::string label;  // the program's call; in the last graph, the frames that went along it
};

// The program's node, at the head or the tail of every edge of kind Program.
inline constexpr std::string_view kProgramNode = "program";

struct PipelineGraph {
    std::string title;  // what the graph shows: "3: after QM_MPI_SYS_Bind"
    std::vector<GraphBlock> blocks;
    std::vector<GraphEdge> edges;

    GraphBlock &block(std::string id, std::string block_title);
    bool has_node(std::string_view id) const;
};

// The program's node: titled as the program is named.
GraphNode program_node();

// The node of a bind port: a camera, encoder or detector channel, a scaler group's input (its
// channel 0 as a destination) or one of its channels (as a source); the block's id and title beside.
GraphNode port_node(const BindPoint &port, PortRole role);
std::pair<std::string, std::string> port_block(const BindPoint &port);

// What the summary at exit counts of one node, for the last graph.
struct NodeFrames {
    uint64_t in = 0;
    uint64_t out = 0;
    uint64_t dropped = 0;
    std::vector<std::pair<uint64_t, const char *>> reasons;  // (2, "queue full"): each reason of the drops
    uint64_t in_flight = 0;                                  // still on its way at exit
    uint64_t to_program = 0;                                 // streams, result sets or frames the program took from it
    uint64_t from_program = 0;                               // frames the program sent to it
    const char *taken = "frames";                            // what the program takes from it: "streams", "result sets"
};

// The graph as a Graphviz digraph, each node in the place its column and row give it; `columns` are
// the columns in use, left to right (every other column takes no room).
std::string dot_text(const PipelineGraph &graph, const std::vector<GraphColumn> &columns);

// Attribute values as the nodes show them.
std::string size_text(int64_t width, int64_t height);
std::string pixel_format_text(int32_t pixel_format);
// "WxH at X,Y"
std::string rectangle_text(int64_t x, int64_t y, int64_t width, int64_t height);
// "dst of every src" frame-rate control: "all" when not set.
std::string kept_frames_text(int32_t src, int32_t dst);

// Writes the graph files into a folder of the run's own, made inside the directory KESTRUM_GRAPH
// names and named by the run's start (UTC), the program and its process id, so that two runs never
// write into one folder and their folders sort in the order the runs began. The directory is the
// user's own and closed to others' writes (made, mode 0700, where it is missing); the run's folder is
// new, mode 0700. Each file is written whole (write_whole_file), so that a reader never sees half a
// graph. A failing write is told once and ends the graphs; the run goes on, and fails at its
// shut-down.
class GraphWriter {
public:
    // The writer for `dir`; null, with `error` set to the reason, when `dir` cannot take the graphs.
    static std::unique_ptr<GraphWriter> open(const std::string &dir, std::string *error);

    // Writes NNN-CALL.dot of `graph`; NNN counts the files from 001.
    void write(std::string_view call, const PipelineGraph &graph);
    // Writes the last graph, NNN-QM_MPI_SYS_Exit.dot: every node and bind the graphs showed, as last
    // seen, with the frames the summary at exit counts for each node (by its id) on it and on its
    // arrows, and an arrow to or from the program where it took or sent frames.
    void write_last(const std::map<std::string, NodeFrames> &frames);
    unsigned next_number() const { return sequence_ + 1; }
    // Tells once that the graph after `call` could not be made, and ends the graphs.
    void give_up(std::string_view call, std::string_view reason);
    bool ended() const { return ended_; }
    // The run's folder, as messages show it.
    const std::string &path() const { return path_; }

private:
    GraphWriter(UniqueFd dir, std::string path) : dir_(std::move(dir)), path_(std::move(path)) {}
    void remember(const PipelineGraph &graph);
    void write_file(std::string_view call, const std::string &text);

    UniqueFd dir_;
    std::string path_;
    unsigned sequence_ = 0;
    bool ended_ = false;
    // What the graphs of the run showed, for the last one and for the places of the nodes.
    std::set<GraphColumn> columns_;
    std::vector<GraphBlock> seen_blocks_;  // every node as last seen, in the order first seen
    std::vector<GraphEdge> seen_edges_;    // every bind and edge within a block, once
};

}  // namespace kestrum
