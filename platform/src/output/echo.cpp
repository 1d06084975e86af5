#include "echo.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <array>
#include <set>
#include <vector>

namespace kestrum {
namespace {

constexpr std::array<std::string_view, 4> kSecretWords = {"password", "passphrase", "pass", "key"};
// A secret value runs to the next separator of a URL's query or of an option list.
constexpr std::string_view kValueEnds = "&,;#";

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowered(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), lower);
    return out;
}

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// The names that may lead a URL: libavformat's protocols, its inputs that open their URL themselves
// ("rtsp"), and the stand-in's own "url:", "file:", "device:".
const std::set<std::string> &protocol_names() {
    static const std::set<std::string> names = [] {
        std::set<std::string> all = {"url", "file", "device"};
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

bool is_protocol(std::string_view token) {
    return !token.empty() && protocol_names().count(lowered(token)) > 0;
}

// "password", "srt_passphrase", "KEY"; not "monkey" nor "pbkeylen".
bool names_secret(std::string_view name) {
    const size_t cut = name.find_last_of("_-");
    const std::string word = lowered(cut == std::string_view::npos ? name : name.substr(cut + 1));
    return std::find(kSecretWords.begin(), kSecretWords.end(), word) != kSecretWords.end();
}

// Marks the user-info before each '@' that ends one: from the authority's start (after the last '/'
// before it, or the value's start) up to the '@', less the protocol names that lead it. A '@' in a
// path ("clips/a@2x.mp4") ends no user-info: it follows neither "//" nor ":/" and has no ':' before it.
void mark_user_info(std::string_view v, std::vector<bool> &hidden) {
    for (size_t at = v.find('@'); at != std::string_view::npos; at = v.find('@', at + 1)) {
        const size_t slash = at == 0 ? std::string_view::npos : v.rfind('/', at - 1);
        size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
        const bool authority = begin >= 2 && (v[begin - 2] == '/' || v[begin - 2] == ':');
        if (!authority && v.substr(begin, at - begin).find(':') == std::string_view::npos) continue;
        for (size_t colon = v.find(':', begin); colon < at && is_protocol(v.substr(begin, colon - begin));
             colon = v.find(':', begin)) {
            begin = colon + 1;
        }
        std::fill(hidden.begin() + static_cast<std::ptrdiff_t>(begin), hidden.begin() + static_cast<std::ptrdiff_t>(at),
                  true);
    }
}

// Marks the value of every NAME=VALUE whose NAME names a secret.
void mark_secret_values(std::string_view v, std::vector<bool> &hidden) {
    for (size_t eq = v.find('='); eq != std::string_view::npos; eq = v.find('=', eq + 1)) {
        size_t name = eq;
        while (name > 0 && is_name_char(v[name - 1])) --name;
        if (!names_secret(v.substr(name, eq - name))) continue;
        const size_t end = std::min(v.find_first_of(kValueEnds, eq + 1), v.size());
        std::fill(hidden.begin() + static_cast<std::ptrdiff_t>(eq + 1),
                  hidden.begin() + static_cast<std::ptrdiff_t>(end), true);
    }
}

}  // namespace

std::string echo_safe(std::string_view value) {
    std::vector<bool> hidden(value.size(), false);
    mark_user_info(value, hidden);
    mark_secret_values(value, hidden);
    std::string out;
    out.reserve(value.size());
    for (size_t i = 0; i < value.size(); ++i) {
        if (!hidden[i]) {
            char piece[4];
            out.append(piece, shown_char(value[i], piece));
        } else if (i == 0 || !hidden[i - 1]) {
            out += "***";
        }
    }
    return out;
}

std::string escape_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        char piece[4];
        out.append(piece, shown_char(c, piece));
    }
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
