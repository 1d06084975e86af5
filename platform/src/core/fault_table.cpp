/*
 * Turns the text of a fault table into rules and decides, call by call, whether a platform call
 * must fail. The parser takes one comma-separated entry at a time and stops at the first bad one
 * with a message that quotes it. FaultTable counts calls per name and compares the count with its
 * rules; one mutex guards both, so threads may share a table.
 */
#include "fault_table.h"

#include "calls.h"

#include <charconv>

namespace kestrum {
namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The whole text must be digits: "3x" and an empty count are refused. So is 0, which in
// FaultRule::first stands for every call.
std::optional<uint64_t> parse_count(std::string_view s) {
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size() || value == 0) return std::nullopt;
    return value;
}

// Decimal (with an optional minus) or 0x-hex; the result must fit 32 bits and not be 0.
std::optional<int32_t> parse_status(std::string_view s) {
    // Hex is read as unsigned so that codes with the top bit set fit: 0xFFFFFFFF becomes -1. The
    // prefix is skipped because from_chars does not accept it.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        uint32_t value = 0;
        auto [end, ec] = std::from_chars(s.data() + 2, s.data() + s.size(), value, 16);
        if (ec != std::errc() || end != s.data() + s.size() || value == 0) return std::nullopt;
        return static_cast<int32_t>(value);
    }
    int32_t value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size() || value == 0) return std::nullopt;
    return value;
}

std::string describe(std::string_view entry, const char *problem) {
    std::string out = "\"";
    out.append(entry).append("\": ").append(problem);
    return out;
}

}  // namespace

FaultTableParse parse_fault_table(std::string_view text) {
    FaultTableParse out;
    if (trim(text).empty()) return out;
    while (true) {
        const size_t comma = text.find(',');
        const std::string_view entry = trim(text.substr(0, comma));
        const size_t eq = entry.find('=');
        // An empty entry ends up here as well, so a trailing comma is an error, while a wholly
        // blank text gives no rules and no error.
        if (eq == std::string_view::npos) {
            out.error = describe(entry, "expected CALL=STATUS, CALL#N=STATUS or CALL#N+=STATUS");
            return out;
        }
        std::string_view lhs = trim(entry.substr(0, eq));
        FaultRule rule;
        // For "QM_MPI_VI_EnableChn#3+=5" the left side ends in "#3+": the plus sets and_later, 3
        // becomes first, and the name is what precedes the hash. Spaces next to the hash are not
        // trimmed, so they make the entry fail.
        if (const size_t hash = lhs.find('#'); hash != std::string_view::npos) {
            std::string_view count = lhs.substr(hash + 1);
            if (!count.empty() && count.back() == '+') {
                rule.and_later = true;
                count.remove_suffix(1);
            }
            const auto n = parse_count(count);
            if (!n) {
                out.error = describe(entry, "the call number after # must be a whole number from 1");
                return out;
            }
            rule.first = *n;
            lhs = lhs.substr(0, hash);
        }
        if (!find_call(lhs)) {
            out.error = describe(entry, "not a platform call name");
            return out;
        }
        rule.call = std::string(lhs);
        const auto st = parse_status(trim(entry.substr(eq + 1)));
        if (!st) {
            out.error = describe(entry, "the status must be a nonzero 32-bit number, decimal or 0x-hex");
            return out;
        }
        rule.status = *st;
        out.rules.push_back(std::move(rule));
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return out;
}

void FaultTable::replace(std::vector<FaultRule> rules) {
    std::lock_guard lock(mutex_);
    rules_ = std::move(rules);
    // Counting starts again with each new table, so N is relative to the latest replacement.
    calls_.clear();
}

std::optional<int32_t> FaultTable::on_call(std::string_view call) {
    std::lock_guard lock(mutex_);
    // Calls made while the table is empty are not counted.
    if (rules_.empty()) return std::nullopt;
    auto it = calls_.find(call);
    if (it == calls_.end()) it = calls_.emplace(std::string(call), 0).first;
    const uint64_t n = ++it->second;
    // The first matching rule in table order wins. With first 3 and and_later set, calls 1 and 2
    // pass and calls 3, 4 and so on fail.
    for (const FaultRule &rule : rules_) {
        if (rule.call != call) continue;
        const bool hit = rule.first == 0 || n == rule.first || (rule.and_later && n > rule.first);
        if (hit) return rule.status;
    }
    return std::nullopt;
}

}  // namespace kestrum
