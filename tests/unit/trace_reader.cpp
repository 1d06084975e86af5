/*
 * Turns a trace file of one JSON object per line into TraceCall records, and gives a test a
 * temporary file to trace into. read_trace passes each non-empty line to parse_line, which walks
 * it once with a Cursor. Keys are matched literally and in a fixed order, so a change to the
 * writer's key order or spacing must be made here too. A mismatch throws out of read_trace, and no
 * partial list is returned.
 */
#include "trace_reader.h"

#include <kestrum/kestrum_test_control.h>

#include <unistd.h>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace {

class Cursor {
public:
    explicit Cursor(const std::string &s) : s_(s) {}

    // A token that must come next: a mismatch throws, while accept leaves pos_ alone so the caller
    // can try another form.
    void expect(const std::string &token) {
        if (s_.compare(pos_, token.size(), token) != 0)
            throw std::runtime_error("trace: expected " + token + " in " + s_);
        pos_ += token.size();
    }
    bool accept(const std::string &token) {
        if (s_.compare(pos_, token.size(), token) != 0) return false;
        pos_ += token.size();
        return true;
    }
    bool accept(char c) {
        if (pos_ < s_.size() && s_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    int64_t number() {
        size_t used = 0;
        // stoll stops at the first character that is no digit and reports the length through used:
        // at "42,\"t_s\"" it gives 42 and pos_ moves by 2. It throws if no number starts here.
        const int64_t v = std::stoll(s_.substr(pos_), &used);
        pos_ += used;
        return v;
    }
    double decimal() {
        size_t used = 0;
        const double v = std::stod(s_.substr(pos_), &used);
        pos_ += used;
        return v;
    }
    std::string string() {
        expect("\"");
        const size_t end = s_.find('"', pos_);
        std::string out = s_.substr(pos_, end - pos_);
        pos_ = end + 1;
        return out;
    }

private:
    // Only a reference: the line must outlive the Cursor.
    const std::string &s_;
    size_t pos_ = 0;
};

std::vector<uint8_t> from_hex(const std::string &hex) {
    std::vector<uint8_t> out;
    // Two digits make one byte, so "0aff" gives 10 and 255; an empty string gives an empty record,
    // which is distinct from nullopt.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

TraceCall parse_line(const std::string &line) {
    TraceCall c;
    Cursor in(line);
    in.expect("{\"n\":");
    c.n = static_cast<uint64_t>(in.number());
    in.expect(",\"t_s\":");
    c.t_s = in.decimal();
    in.expect(",\"thread\":");
    c.thread = static_cast<int>(in.number());
    in.expect(",\"call\":");
    c.call = in.string();
    in.expect(",\"args\":[");
    while (!in.accept(']')) {
        c.args.push_back(in.number());
        // The result is ignored because no comma follows the last element.
        in.accept(',');
    }
    // Without the records (KESTRUM_TRACE_RECORDS=0), a line has no "recs".
    if (in.accept(",\"recs\":[")) {
        c.with_records = true;
        while (!in.accept(']')) {
            if (in.accept('n')) {
                in.expect("ull");
                c.recs.emplace_back(std::nullopt);
            } else {
                c.recs.emplace_back(from_hex(in.string()));
            }
            in.accept(',');
        }
    }
    in.expect(",\"status\":");
    c.status = static_cast<int32_t>(in.number());
    if (in.accept(",\"status_name\":")) c.status_name = in.string();
    in.expect(",\"ts_ns\":");
    c.ts_ns = in.number();
    in.expect(",\"dur_ns\":");
    c.dur_ns = in.number();
    in.expect("}");
    return c;
}

}  // namespace

int32_t TraceCall::word(size_t rec, size_t offset) const {
    // A null record throws here, and at() throws for an index or offset out of range.
    const auto &bytes = recs.at(rec).value();
    uint32_t v = 0;
    // Bytes 78 56 34 12 (hex) give 0x12345678. The cast to unsigned comes before the shift, so a
    // high top byte cannot overflow a signed int.
    for (size_t i = 0; i < 4; ++i) v |= static_cast<uint32_t>(bytes.at(offset + i)) << (8 * i);
    return static_cast<int32_t>(v);
}

std::vector<TraceCall> read_trace(const std::string &path) {
    // A file that cannot be opened yields an empty list, not an error.
    std::ifstream in(path);
    std::vector<TraceCall> out;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) out.push_back(parse_line(line));
    }
    return out;
}

std::vector<std::string> call_names(const std::vector<TraceCall> &calls) {
    std::vector<std::string> out;
    for (const TraceCall &c : calls) out.push_back(c.call);
    return out;
}

TraceFile::TraceFile() {
    // A writable array, since mkstemp replaces the X's in place.
    char name[] = "/tmp/kestrum-trace-XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) throw std::runtime_error("cannot create a trace file");
    close(fd);
    path_ = name;
    kestrum_test_set_trace(path_.c_str());
}

TraceFile::~TraceFile() {
    kestrum_test_set_trace(nullptr);
    unlink(path_.c_str());
}
