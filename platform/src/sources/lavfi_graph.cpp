#include "lavfi_graph.h"

#include "av_support.h"
#include "shown.h"

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/version.h>
#include <libavutil/avstring.h>
#include <libavutil/macros.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <string_view>

namespace kestrum {
namespace {

constexpr const char *kBlanks = " \n\t\r";
constexpr size_t kFilterNameMax = 127;  // libavfilter looks a filter up by this much of its name

// The filters of FFmpeg (5.1 to 7) with an option that names a file, stream, socket, device or
// plugin to open: sorted, for a binary search.
constexpr std::string_view kOpeningFilters[] = {
    "ametadata",
    "amovie",
    "arnndn",
    "asendcmd",
    "asr",
    "ass",
    "azmq",
    "cellauto",
    "cover_rect",
    "curves",
    "derain",
    "deshake",
    "dnn_classify",
    "dnn_detect",
    "dnn_processing",
    "drawtext",
    "fieldhint",
    "find_rect",
    "firequalizer",
    "flite",
    "frei0r",
    "frei0r_src",
    "ladspa",
    "lensfun",
    "libplacebo",
    "libvmaf",
    "life",
    "lut1d",
    "lut3d",
    "lv2",
    "metadata",
    "movie",
    "nnedi",
    "ocr",
    "openclsrc",
    "paletteuse",
    "program_opencl",
    "psnr",
    "qrencode",
    "qrencodesrc",
    "removelogo",
    "selectivecolor",
    "sendcmd",
    "showcqt",
    "signature",
    "sofalizer",
    "sr",
    "ssim",
    "ssim360",
    "subtitles",
    "vidstabdetect",
    "vidstabtransform",
    "vmafmotion",
    "whisper",
    "xfade_opencl",
    "zmq",
};
static_assert(std::ranges::is_sorted(kOpeningFilters));

struct TokenFreer {
    void operator()(char *token) const { av_free(token); }
};
using Token = std::unique_ptr<char, TokenFreer>;

// One token as libavfilter's graph reader takes it: up to one of `terminators`, unquoted, unescaped.
std::string next_token(const char **p, const char *terminators) {
    const Token token(av_get_token(p, terminators));
    if (!token) throw std::bad_alloc();
    return token.get();
}

// Skips the link labels ("[in]", "[a][b]") at *p; false for a label libavfilter refuses.
bool skip_labels(const char **p) {
    while (**p == '[') {
        ++*p;
        if (next_token(p, "]").empty() || *(*p)++ != ']') return false;
        *p += std::strspn(*p, kBlanks);
    }
    return true;
}

// A filter option's value read from a file: the "/option=PATH" form of newer libavfilter.
bool reads_option_from_file(std::string_view arguments) {
    for (;;) {
        if (arguments.starts_with('/')) return true;
        const size_t colon = arguments.find(':');
        if (colon == arguments.npos) return false;
        arguments.remove_prefix(colon + 1);
    }
}

// libavfilter's look-ups, from the copy that libavdevice loaded; none where it is not loaded.
class FilterNames {
public:
    FilterNames() : handle_(dlopen("libavfilter.so." AV_STRINGIFY(LIBAVFILTER_VERSION_MAJOR), RTLD_NOW | RTLD_NOLOAD)) {
        if (!handle_) return;
        by_name_ = reinterpret_cast<const AVFilter *(*)(const char *)>(dlsym(handle_, "avfilter_get_by_name"));
        context_class_ = reinterpret_cast<const AVClass *(*)()>(dlsym(handle_, "avfilter_get_class"));
    }
    ~FilterNames() {
        if (handle_) dlclose(handle_);
    }
    FilterNames(const FilterNames &) = delete;
    FilterNames &operator=(const FilterNames &) = delete;

    bool loaded() const { return by_name_ && context_class_; }
    const AVFilter *filter(const std::string &name) const { return by_name_(name.c_str()); }

    // An option of the filter's own, or of every filter's ("enable", "threads").
    bool has_option(const AVFilter &filter, const char *name) const {
        const AVClass *classes[] = {filter.priv_class, context_class_()};
        return std::any_of(std::begin(classes), std::end(classes), [&](const AVClass *c) {
            return c && av_opt_find(&c, name, nullptr, 0, AV_OPT_SEARCH_CHILDREN | AV_OPT_SEARCH_FAKE_OBJ);
        });
    }

private:
    void *handle_;
    const AVFilter *(*by_name_)(const char *) = nullptr;
    const AVClass *(*context_class_)() = nullptr;
};

// The first option that `arguments` names ("size=64x48:rate=25") and the filter does not have, as
// libavfilter reads them (a value without a name is the next option in order, which it has); nothing
// where every one is known, or the arguments cannot be read.
std::optional<std::string> unknown_option(const FilterNames &names, const AVFilter &filter,
                                          const std::string &arguments) {
    for (const char *p = arguments.c_str(); *p;) {
        char *key = nullptr, *value = nullptr;
        if (av_opt_get_key_value(&p, "=", ":", AV_OPT_FLAG_IMPLICIT_KEY, &key, &value) < 0) return std::nullopt;
        const Token owned_key(key), owned_value(value);
        if (key && !names.has_option(filter, key)) return std::string(key);
        if (*p) ++p;  // the ':' between two options
    }
    return std::nullopt;
}

}  // namespace

bool read_lavfi_graph(const std::string &graph, std::vector<LavfiFilter> *filters) {
    const char *p = graph.c_str();
    p += std::strspn(p, kBlanks);
    if (std::strncmp(p, "sws_flags=", 10) == 0) {  // the scalers' flags, before the first ';'
        p = std::strchr(p, ';');
        if (!p) return false;
        ++p;
    }
    for (;;) {
        p += std::strspn(p, kBlanks);
        if (!skip_labels(&p)) return false;
        LavfiFilter filter;
        filter.name = next_token(&p, "=,;[");
        filter.name.resize(std::min({filter.name.find('@'), filter.name.size(), kFilterNameMax}));
        if (filter.name.empty()) return false;
        if (*p == '=') {
            ++p;
            filter.arguments = next_token(&p, "[],;");
        }
        filters->push_back(std::move(filter));
        if (!skip_labels(&p)) return false;
        p += std::strspn(p, kBlanks);
        const char separator = *p++;
        if (separator == '\0') return true;
        if (separator != ',' && separator != ';') return false;
    }
}

std::string lavfi_graph_refusal(const std::string &graph) {
    std::vector<LavfiFilter> filters;
    // A graph that libavfilter cannot read it refuses with this, before it opens anything.
    if (!read_lavfi_graph(graph, &filters)) return "cannot open it: " + av_error_text(AVERROR(EINVAL));
    for (const LavfiFilter &f : filters) {
        if (std::binary_search(std::begin(kOpeningFilters), std::end(kOpeningFilters), f.name)) {
            return "its filter \"" + shown(f.name, Shape::Word) +
                   "\" opens what the graph names, beyond the reach of the time-out; a stream is the camera as "
                   "url:URL, a file as file:PATH";
        }
        if (reads_option_from_file(f.arguments))
            return "its filter \"" + shown(f.name, Shape::Word) +
                   "\" reads an option from a file, beyond the reach of the time-out";
    }
    return {};
}

std::string lavfi_graph_unknown_name(const std::string &graph) {
    const FilterNames names;
    std::vector<LavfiFilter> filters;
    if (!names.loaded() || !read_lavfi_graph(graph, &filters)) return {};
    for (const LavfiFilter &f : filters) {
        const AVFilter *filter = names.filter(f.name);
        if (!filter) return "its filter \"" + shown(f.name, Shape::Word) + "\" is unknown";
        if (const std::optional<std::string> option = unknown_option(names, *filter, f.arguments))
            return "its filter \"" + shown(f.name, Shape::Word) + "\" has an unknown option \"" +
                   shown(*option, Shape::Word) + "\"";
    }
    return {};
}

}  // namespace kestrum
