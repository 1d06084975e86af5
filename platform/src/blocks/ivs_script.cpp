/*
 * Turns script text into result sets in three steps: parse_ivs_script cuts off one line at a time,
 * parse_line reads its result word, and parse_entries reads the groups of four behind the colon;
 * both of these read their values through numbers. Problems travel back up as strings, an empty
 * one meaning success, and the top level puts the line number in front. The first bad line ends
 * the parse and discards the sets already read.
 */
#include "ivs_script.h"

#include <charconv>
#include <optional>

namespace kestrum {
namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// The whole numbers of `text`, separated by blanks; null when anything else is there.
std::optional<std::vector<int32_t>> numbers(std::string_view text) {
    std::vector<int32_t> out;
    text = trim(text);
    while (!text.empty()) {
        int32_t value = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        // A value that does not fit 32 bits fails here, just like text that is no number.
        if (ec != std::errc()) return std::nullopt;
        const auto used = static_cast<size_t>(end - text.data());
        // Parsing stops at the first character that is no digit, so `12x` would otherwise pass as
        // 12.
        if (used < text.size() && text[used] != ' ' && text[used] != '\t') return std::nullopt;
        out.push_back(value);
        text = trim(text.substr(used));
    }
    return out;
}

std::string parse_entries(std::string_view text, std::vector<IvsRegion> &regions) {
    while (true) {
        const size_t semicolon = text.find(';');
        const auto values = numbers(text.substr(0, semicolon));
        // Blank text gives an empty list, not null, so the size check is what rejects `1 2 3 4;`
        // with nothing after its semicolon.
        if (!values || values->size() != 4) return "expected four whole numbers per entry";
        // Tested before the append: entry 64 is still taken, the next one fails.
        if (regions.size() == KESTRUM_IVS_MAX_REGIONS) return "more than 64 entries";
        regions.push_back({(*values)[0], (*values)[1], (*values)[2], (*values)[3]});
        if (semicolon == std::string_view::npos) return "";
        text.remove_prefix(semicolon + 1);
    }
}

std::string parse_line(std::string_view line, ScriptedResultSet &set) {
    const size_t colon = line.find(':');
    const auto word = numbers(line.substr(0, colon));
    if (!word || word->size() != 1) return "expected a result word, optionally followed by ':' and entries";
    set.result = (*word)[0];
    if (colon == std::string_view::npos || trim(line.substr(colon + 1)).empty()) return "";
    return parse_entries(line.substr(colon + 1), set.regions);
}

}  // namespace

IvsScriptParse parse_ivs_script(std::string_view text) {
    IvsScriptParse out;
    for (int number = 1; !text.empty(); ++number) {
        const size_t newline = text.find('\n');
        const std::string_view line = trim(text.substr(0, newline));
        text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
        // Skipped lines still advance `number`, so errors name the line as an editor counts it.
        if (line.empty() || line.front() == '#') continue;
        ScriptedResultSet set;
        if (std::string problem = parse_line(line, set); !problem.empty()) {
            out.error = "line " + std::to_string(number) + ": " + problem;
            out.sets.clear();
            return out;
        }
        out.sets.push_back(std::move(set));
    }
    return out;
}

}  // namespace kestrum
