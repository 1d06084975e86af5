// The fault table: which platform calls fail, on which of their calls, with which status.
//
//   CALL=STATUS      every call of that name fails
//   CALL#N=STATUS    only its N-th call (counting from 1) fails
//   CALL#N+=STATUS   its N-th call and every later one fail
//
// Entries are separated by commas; STATUS is decimal or 0x-hex and never 0.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrum {

struct FaultRule {
    std::string call;
    uint64_t first = 0;  // 0: every call
    bool and_later = false;
    int32_t status = 0;
};

struct FaultTableParse {
    std::vector<FaultRule> rules;
    std::string error;  // empty when the text parsed
};

FaultTableParse parse_fault_table(std::string_view text);

class FaultTable {
public:
    void replace(std::vector<FaultRule> rules);
    // Counts one call of `call` and returns the status it must fail with, if any.
    std::optional<int32_t> on_call(std::string_view call);

private:
    std::mutex mutex_;
    std::vector<FaultRule> rules_;
    std::map<std::string, uint64_t, std::less<>> calls_;
};

}  // namespace kestrum
