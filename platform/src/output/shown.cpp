#include "shown.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <set>

namespace kestrum {
namespace {

// What stands where a part of a value is not shown.
constexpr std::string_view kHidden = "…";
constexpr std::string_view kHiddenUserInfo = "***@";
// A word longer than this is no number or choice: it is not shown.
constexpr size_t kLongestWord = 64;

bool is_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_word_char(char c) {
    return is_letter(c) || is_digit(c) || c == '_' || c == '.' || c == '+' || c == '-';
}

// The characters of an option's or a filter's name, with the fault table's "CALL#N+" and a filter
// graph's "name@id" and "[label]".
bool is_name_char(char c) {
    return is_word_char(c) || c == '#' || c == '@' || c == '[' || c == ']';
}

bool is_scheme_char(char c) {
    return is_letter(c) || is_digit(c) || c == '+' || c == '.' || c == '-';
}

bool is_host_char(char c) {
    return is_letter(c) || is_digit(c) || c == '.' || c == '-' || c == '_' || c == '~' || c == '%';
}

void append_escaped(std::string &out, std::string_view text) {
    for (char c : text) {
        char piece[4];
        out.append(piece, shown_char(c, piece));
    }
}

std::string lowered(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return out;
}

// The names that may lead a URL: libavformat's protocols, its inputs that open their URL themselves
// ("rtsp"), and the stand-in's own "url:", "file:", "device:".
const std::set<std::string, std::less<>> &protocol_names() {
    static const std::set<std::string, std::less<>> names = [] {
        std::set<std::string, std::less<>> all = {"url", "file", "device"};
        for (int output = 0; output <= 1; ++output) {
            void *opaque = nullptr;
            while (const char *name = avio_enum_protocols(&opaque, output)) all.insert(name);
        }
        void *opaque = nullptr;
        while (const AVInputFormat *format = av_demuxer_iterate(&opaque)) {
            if (format->flags & AVFMT_NOFILE) all.insert(format->name);
        }
        return all;
    }();
    return names;
}

// A protocol after which a local path follows, not an address on a network.
bool leads_a_path(std::string_view scheme) {
    const std::string name = lowered(scheme);
    return name == "file" || name == "url" || name == "device" || name == "pipe" || name == "fd";
}

// The length of the chain of protocol names that leads `v` ("url:rtsp:", "file:"), and the last of
// them; 0 when none does. A chain ends at "//", which starts an address's authority.
size_t scheme_chain(std::string_view v, std::string_view *last) {
    size_t at = 0;
    for (;;) {
        size_t end = at;
        while (end < v.size() && is_scheme_char(v[end])) ++end;
        if (end == at || end >= v.size() || v[end] != ':' || !is_letter(v[at])) return at;
        const std::string_view name = v.substr(at, end - at);
        if (protocol_names().count(lowered(name)) == 0) return at;
        *last = name;
        at = end + 1;
        if (v.substr(at).starts_with("//")) return at;
    }
}

// "host", "host:port", "[v6]:port" or "" (an address without a host, "udp://:5004").
bool is_host_and_port(std::string_view a) {
    size_t i = 0;
    if (!a.empty() && a[0] == '[') {
        const size_t close = a.find(']');
        if (close == std::string_view::npos) return false;
        for (i = 1; i < close; ++i) {
            if (!is_host_char(a[i]) && a[i] != ':') return false;
        }
        i = close + 1;
    } else {
        while (i < a.size() && is_host_char(a[i])) ++i;
    }
    if (i == a.size()) return true;
    if (a[i] != ':' || a.size() - i - 1 > 5) return false;
    return std::all_of(a.begin() + static_cast<std::ptrdiff_t>(i) + 1, a.end(), is_digit);
}

// The part of a network address after its protocols: slashes, user-info, host and port, path, and
// what follows the path. The user-info runs to the last '@' before the query: a password may hold a
// '/' or ';' of its own, and an '@' in a path ("clips/a@2x.mp4") is taken for one too, so that more
// is hidden, never less.
void append_network_address(std::string &out, std::string_view rest) {
    const size_t end = std::min(rest.find_first_of("?#"), rest.size());
    const size_t at = rest.substr(0, end).rfind('@');
    size_t from = 0;
    while (from < 2 && from < end && rest[from] == '/') ++from;
    out.append(rest.substr(0, from));
    if (at != std::string_view::npos) {
        out += at == from ? std::string_view("@") : kHiddenUserInfo;
        from = at + 1;
    }
    const size_t authority_end = std::min(rest.find_first_of("/;", from), end);
    const std::string_view authority = rest.substr(from, authority_end - from);
    if (is_host_and_port(authority)) {
        out.append(authority);
    } else {
        out += kHidden;
    }
    const size_t path_end = std::min(rest.find(';', authority_end), end);
    append_escaped(out, rest.substr(authority_end, path_end - authority_end));
    if (path_end < rest.size()) {
        out += rest[path_end];
        out += kHidden;
    }
}

void append_address(std::string &out, std::string_view v) {
    std::string_view last;
    const size_t chain = scheme_chain(v, &last);
    out.append(v.substr(0, chain));
    const std::string_view rest = v.substr(chain);
    // A path is shown as written: it names a file of the user's, not a secret.
    if (chain == 0 || (leads_a_path(last) && !rest.starts_with("//"))) {
        append_escaped(out, rest);
    } else {
        append_network_address(out, rest);
    }
}

void append_word(std::string &out, std::string_view v) {
    if (v.size() <= kLongestWord && std::all_of(v.begin(), v.end(), is_word_char)) {
        out.append(v);
    } else {
        out += kHidden;
    }
}

// Each item's name, "=…" where it has a value. Items end at ',' or ';' outside quotes ('...') and
// escapes (\x), as libavformat and libavfilter read them; blanks around a name are dropped.
void append_options(std::string &out, std::string_view v) {
    size_t i = 0;
    for (;;) {
        const size_t start = i;
        size_t equals = std::string_view::npos;
        while (i < v.size() && v[i] != ',' && v[i] != ';') {
            if (v[i] == '\\') {
                ++i;
            } else if (v[i] == '\'') {
                i = std::min(v.find('\'', i + 1), v.size());
            } else if (v[i] == '=' && equals == std::string_view::npos) {
                equals = i;
            }
            if (i < v.size()) ++i;
        }
        std::string_view name = v.substr(start, std::min(equals, i) - start);
        name.remove_prefix(std::min(name.find_first_not_of(" \t"), name.size()));
        name.remove_suffix(name.size() - std::min(name.find_last_not_of(" \t") + 1, name.size()));
        const bool named = name.size() <= kLongestWord && std::all_of(name.begin(), name.end(), is_name_char);
        if (named) {
            out.append(name);
        } else {
            out += kHidden;
        }
        if (equals != std::string_view::npos && named) {
            out += '=';
            out += kHidden;
        }
        if (i >= v.size()) return;
        out += v[i++];
    }
}

void append_source(std::string &out, std::string_view v) {
    if (v.starts_with("file:") || v.starts_with("url:")) {
        const size_t colon = v.find(':') + 1;
        out.append(v.substr(0, colon));
        append_address(out, v.substr(colon));
        return;
    }
    const size_t colon = v.starts_with("device:") ? v.find(':', 7) : std::string_view::npos;
    if (colon == std::string_view::npos) {
        // "pattern", or a value of no known form: as an address, which hides what a URL may hide.
        append_address(out, v);
        return;
    }
    out += "device:";
    append_word(out, v.substr(7, colon - 7));
    out += ':';
    const std::string_view name = v.substr(colon + 1);
    // A device's name with options is a list of them ("video=Camera"), or a filter graph
    // ("testsrc2=size=640x360:rate=30"), whose options may name anything, a URL with its password too.
    if (name.find('=') != std::string_view::npos) {
        append_options(out, name);
    } else {
        append_address(out, name);
    }
}

}  // namespace

std::string shown(std::string_view value, Shape shape) {
    std::string out;
    out.reserve(std::min<size_t>(value.size(), 256) + 8);
    switch (shape) {
        case Shape::Text:
            append_escaped(out, value);
            break;
        case Shape::Word:
            append_word(out, value);
            break;
        case Shape::Address:
            append_address(out, value);
            break;
        case Shape::Options:
            append_options(out, value);
            break;
        case Shape::Source:
            append_source(out, value);
            break;
    }
    return out;
}

std::string escape_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_escaped(out, text);
    return out;
}

size_t shown_char(char c, char (&piece)[4]) {
    static constexpr char kDigits[] = "0123456789abcdef";
    const auto byte = static_cast<unsigned char>(c);
    piece[0] = c;
    if (byte >= 0x20 && byte != 0x7f) return 1;
    piece[0] = '\\';
    piece[1] = c == '\n' ? 'n' : c == '\r' ? 'r' : c == '\t' ? 't' : 'x';
    if (piece[1] != 'x') return 2;
    piece[2] = kDigits[byte >> 4];
    piece[3] = kDigits[byte & 0xF];
    return 4;
}

}  // namespace kestrum
