// What the filter graph of a lavfi capture device (KESTRUM_SOURCE=device:lavfi:GRAPH) may hold.
// A filter that opens a file, stream, socket or plugin that the graph names (movie=, lut3d's file,
// zmq's address, frei0r's plugin) opens it inside libavfilter, with no check of ours and beyond the
// reach of the source's time-out and of a stop signal: a FIFO or a silent server there held the
// opening for good. Such a filter is refused; a stream is the camera as url:URL, a file as file:PATH.
#pragma once

#include <string>
#include <vector>

namespace kestrum {

struct LavfiFilter {
    std::string name;       // "name@instance" as "name"
    std::string arguments;  // what follows its '=', unquoted
};

// The graph's filters, in order, as libavfilter reads the graph (labels, quoting and escapes alike).
// False when libavfilter would not read it as a graph.
bool read_lavfi_graph(const std::string &graph, std::vector<LavfiFilter> *filters);

// Why the graph is not opened, or nothing when it may be.
std::string lavfi_graph_refusal(const std::string &graph);

// The name that libavfilter does not know, where the graph holds one, as a reason for its refusal:
// "its filter "blurr" is unknown", "its filter "scale" has an unknown option "wdith""; nothing when
// every name is known, or libavfilter is not loaded (it comes with libavdevice).
std::string lavfi_graph_unknown_name(const std::string &graph);

}  // namespace kestrum
