// Values from outside (settings, URLs, paths, options, names in a program's request) as everything the
// stand-in writes shows them: its messages, the timeline, the graph files, the exit summary. Like
// OpenSSH's and the kernel's rules, this is an allow-list: a value is shown by its shape, and what
// the shape does not name is not shown, however the value is written:
//   - a file as its path, as written;
//   - a URL as its scheme, host, port and path: "***@" stands where its user-info was, "?…" (or "#…",
//     ";…") where its query, fragment or parameters began;
//   - options by their names: "rtsp_transport=…,headers=…";
//   - a number or a choice as written when it is one word, else "…".
// Control characters are shown escaped ("\n", "\x1b"), so that no value can break a line or forge one
// of the platform's own ("\nkestrum: ..."). Every shape takes time in proportion to the value's length.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrum {

enum class Shape {
    Text,     // a name of the program's own (a thread's, a function's): as written
    Word,     // a number or a choice ("30", "fresh"): as written when it is one word, else "…"
    Address,  // a file or a stream: a path as written; a URL as its scheme, host, port and path
    Options,  // KEY=VALUE,... (libavformat's options, a filter graph, the fault table): the names only
    Source,   // KESTRUM_SOURCE: pattern, file:PATH, url:URL, device:FORMAT:NAME (a NAME with options,
              // a filter graph, by its names)
};

// The one shown form of `value`, by its shape.
std::string shown(std::string_view value, Shape shape);

// `text` with its control characters escaped, nothing else changed: for a whole line whose values are
// already in their shown form.
std::string escape_controls(std::string_view text);

// The bytes that show `c`: `c` itself, or for a control character its escape ("\n", "\r", "\t",
// "\xHH"). Returns their count.
size_t shown_char(char c, char (&piece)[4]);

}  // namespace kestrum
