// Reads the stand-in's call trace (one JSON object per line) back for assertions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct TraceCall {
    uint64_t n = 0;
    double t_s = 0;  // seconds from the run's start
    int thread = 0;
    std::string call;
    std::vector<int64_t> args;
    bool with_records = false;                              // the line has "recs"
    std::vector<std::optional<std::vector<uint8_t>>> recs;  // nullopt for a null record
    int32_t status = 0;
    std::string status_name;  // the code's name for a failing platform status, else empty
    int64_t ts_ns = 0;        // CLOCK_MONOTONIC at entry
    int64_t dur_ns = 0;

    // The little-endian 32-bit word at `offset` of record `rec`.
    int32_t word(size_t rec, size_t offset) const;
};

std::vector<TraceCall> read_trace(const std::string &path);
std::vector<std::string> call_names(const std::vector<TraceCall> &calls);

// A fresh trace file for one test, and the stand-in writing to it; removed at the end.
class TraceFile {
public:
    TraceFile();
    ~TraceFile();
    std::vector<TraceCall> calls() const { return read_trace(path_); }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};
