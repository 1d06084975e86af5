// The pipeline as a Graphviz graph (KESTRUM_GRAPH=DIR): after every call that changed it, a file
// NNN-CALL.dot of the pipeline as it then stands. One node per device, channel, group and layer in
// use, with its attributes, boxed by block; one edge per bind.
#pragma once

#include "output_file.h"
#include "port.h"

#include <kestrum/kestrum_common.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrum {

struct GraphNode {
    std::string id;     // a Graphviz identifier, unique in the graph: "vi_dev0_chn1"
    std::string title;  // "VI channel 1"
    std::vector<std::pair<std::string, std::string>> attrs;  // ("size", "640x360"), in order

    GraphNode &add(std::string name, std::string value) {
        attrs.emplace_back(std::move(name), std::move(value));
        return *this;
    }
};

// The nodes of one block, drawn in one box.
struct GraphBlock {
    std::string id;     // "vi"
    std::string title;  // "VI camera"
    std::vector<GraphNode> nodes;
};

struct GraphEdge {
    std::string from;  // node ids
    std::string to;
};

struct PipelineGraph {
    std::string title;  // what the graph shows: "3: after QM_MPI_SYS_Bind"
    std::vector<GraphBlock> blocks;
    std::vector<GraphEdge> edges;

    GraphBlock &block(std::string id, std::string block_title);
    bool has_node(std::string_view id) const;
};

// The node of a bind port: a camera, encoder or detector channel, a scaler group's input (its
// channel 0 as a destination) or one of its channels (as a source).
GraphNode port_node(const BindPoint &port, PortRole role);

// The graph as a Graphviz digraph.
std::string dot_text(const PipelineGraph &graph);

// Attribute values as the nodes show them.
std::string size_text(int64_t width, int64_t height);
std::string pixel_format_text(int32_t pixel_format);
// "WxH at X,Y"
std::string rectangle_text(int64_t x, int64_t y, int64_t width, int64_t height);
// "dst of every src" frame-rate control: "all" when not set.
std::string kept_frames_text(int32_t src, int32_t dst);

// Writes the graph files into the directory KESTRUM_GRAPH names, which is the user's own and closed
// to others' writes (made, mode 0700, where it is missing); each file is written whole
// (write_whole_file), so that a reader never sees half a graph. A file of an earlier run with the
// same name is replaced. A failing write is told once and ends the graphs; the run goes on, and fails
// at its shut-down.
class GraphWriter {
public:
    // The writer for `dir`; null, with `error` set to the reason, when `dir` cannot take the graphs.
    static std::unique_ptr<GraphWriter> open(const std::string &dir, std::string *error);

    // Writes NNN-CALL.dot holding `text`; NNN counts the files from 001.
    void write(std::string_view call, const std::string &text);
    unsigned next_number() const { return sequence_ + 1; }
    // Tells once that the graph after `call` could not be made, and ends the graphs.
    void give_up(std::string_view call, std::string_view reason);
    bool ended() const { return ended_; }

private:
    GraphWriter(UniqueFd dir, std::string path) : dir_(std::move(dir)), path_(std::move(path)) {}

    UniqueFd dir_;
    std::string path_;
    unsigned sequence_ = 0;
    bool ended_ = false;
};

}  // namespace kestrum
