// What went through one channel of a block: frames in, out and dropped, the rate they went out at,
// and, for a block that hands out what it made of a frame, the delay from the frame's capture; the
// drops and delays of the pipeline's first second (codecs opening, queues filling) apart from those
// after it. The platform logs one line of these per channel at exit, so that a user sees whether the
// pipeline kept up, and whether only while it started. Every frame in is accounted for: it went out,
// was dropped (the line says why), or was still on its way when the platform stopped (it says where).
#pragma once

#include "pipeline_graph.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace kestrum {

// Why a channel dropped the frames it took in.
struct Drops {
    uint64_t missed_tick = 0;    // a camera tick came while the last frame was still being made
    uint64_t decimated = 0;      // the frame rate setting skips it
    uint64_t refused = 0;        // a picture the block cannot take (layout, size, wrap band)
    uint64_t queue_full = 0;     // the next block, or the program, did not take it in time
    uint64_t out_of_memory = 0;  // memory ran out for it
    uint64_t failed = 0;         // the codec, scaler or display failed it
    uint64_t no_result = 0;      // the detector took it as its reference picture, or its script had ended
    uint64_t not_bound = 0;      // the channel has nowhere to send it
    uint64_t discarded = 0;      // queued when its channel, group or reception was stopped or reset

    uint64_t total() const {
        return missed_tick + decimated + refused + queue_full + out_of_memory + failed + no_result + not_bound +
               discarded;
    }
    Drops &operator+=(const Drops &other) {
        missed_tick += other.missed_tick;
        decimated += other.decimated;
        refused += other.refused;
        queue_full += other.queue_full;
        out_of_memory += other.out_of_memory;
        failed += other.failed;
        no_result += other.no_result;
        not_bound += other.not_bound;
        discarded += other.discarded;
        return *this;
    }
    // The reasons that dropped frames, with how many each, in a fixed order.
    std::vector<std::pair<uint64_t, const char *>> counted() const {
        const std::pair<uint64_t, const char *> named[] = {
            {missed_tick, "missed tick"}, {decimated, "decimated"},         {refused, "refused"},
            {queue_full, "queue full"},   {out_of_memory, "out of memory"}, {failed, "failed"},
            {no_result, "no result"},     {not_bound, "not bound"},         {discarded, "discarded"}};
        std::vector<std::pair<uint64_t, const char *>> out;
        for (const auto &reason : named) {
            if (reason.first != 0) out.push_back(reason);
        }
        return out;
    }
    // " (2 queue full, 10 out of memory)"; nothing without drops.
    std::string reasons() const {
        std::string text;
        for (const auto &[count, why] : counted())
            text += (text.empty() ? " (" : ", ") + std::to_string(count) + " " + why;
        return text.empty() ? text : text + ")";
    }
};

// Frames a channel had taken in and not yet handed on when the platform stopped, by where they were.
class InFlight {
public:
    InFlight &add(uint64_t count, const char *where) {
        if (count != 0) places_.emplace_back(count, where);
        return *this;
    }
    uint64_t total() const {
        uint64_t sum = 0;
        for (const auto &[count, where] : places_) sum += count;
        return sum;
    }
    // "; at exit: 3 in flight (2 queued for the encoder, 1 ready for GetStream)"; nothing for none.
    std::string text() const {
        if (places_.empty()) return {};
        std::string text = "; at exit: " + std::to_string(total()) + " in flight (";
        for (size_t i = 0; i < places_.size(); ++i) {
            text += (i ? ", " : "") + std::to_string(places_[i].first) + " " + places_[i].second;
        }
        return text + ")";
    }

private:
    std::vector<std::pair<uint64_t, const char *>> places_;
};

// One channel's line of the summary at exit, and its figures for the pipeline's last graph.
struct ChannelSummary {
    std::string line;
    std::string node;  // the channel's node in the pipeline's graph; empty: none
    NodeFrames frames;
};

class FlowCounters {
public:
    void count_in(uint64_t frames = 1) {
        std::lock_guard lock(mutex_);
        in_ += frames;
    }

    // One frame (or what was made of it) handed on now; `captured_us` is its capture time
    // (microseconds of CLOCK_MONOTONIC).
    void count_out(int64_t captured_us) {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        const int64_t now_us = int64_t{ts.tv_sec} * 1000000 + ts.tv_nsec / 1000;
        std::lock_guard lock(mutex_);
        if (out_ == 0) first_out_us_ = now_us;
        last_out_us_ = now_us;
        ++out_;
        const int64_t delay = now_us - captured_us;
        (started_ ? after_start_ : while_starting_).add(delay);
    }

    // Frames counted out that the next stage let go before they left after all (a display that
    // replaced a picture before it showed it): they count as that stage's drops instead.
    void withdraw_out(uint64_t frames) {
        std::lock_guard lock(mutex_);
        out_ -= std::min(out_, frames);
    }

    // The pipeline's first second is over: drops from now on count apart. `dropped` is what the
    // channel dropped so far, as line() takes it.
    void mark_started(uint64_t dropped) {
        std::lock_guard lock(mutex_);
        if (started_) return;
        started_ = true;
        dropped_while_starting_ = dropped;
    }

    bool used() const {
        std::lock_guard lock(mutex_);
        return in_ != 0 || out_ != 0;
    }

    // e.g. "VENC channel 0: frames in 300, out 297, dropped 2 (2 queue full), 29.9/s out, capture to
    // output 12.5 ms mean, 40.1 ms worst; first second: dropped 2, 31.0 ms mean, 40.1 ms worst; after
    // it: dropped 0, 9.4 ms mean, 15.2 ms worst; at exit: 1 in flight (1 ready for GetStream)".
    // `drops` and `in_flight` are the block's own count for the channel over the platform's life;
    // `in_elsewhere` counts frames the channel's block took in for it and lost before they reached it.
    // A run that ended within its first second has no parts.
    std::string line(const std::string &name, const Drops &drops, const InFlight &in_flight, bool with_delay,
                     uint64_t in_elsewhere = 0) const {
        std::lock_guard lock(mutex_);
        const uint64_t dropped = drops.total();
        std::string text = name + ": frames in " + std::to_string(in_ + in_elsewhere) + ", out " +
                           std::to_string(out_) + ", dropped " + std::to_string(dropped) + drops.reasons();
        text += ", " + rate_text();
        if (with_delay) text += while_starting_.combined(after_start_).text(", capture to output ");
        if (started_) {
            // Never fewer than none after, should a count have been taken apart since.
            const uint64_t after = dropped > dropped_while_starting_ ? dropped - dropped_while_starting_ : 0;
            text += "; first second: dropped " + std::to_string(dropped - after);
            if (with_delay) text += while_starting_.text(", ");
            text += "; after it: dropped " + std::to_string(after);
            if (with_delay) text += after_start_.text(", ");
        }
        return text + in_flight.text();
    }

    // The line, as line() makes it, with the channel's node (`node`, as the pipeline's graph names it)
    // and its figures.
    ChannelSummary summary(const std::string &name, std::string node, const Drops &drops, const InFlight &in_flight,
                           bool with_delay, uint64_t in_elsewhere = 0) const {
        ChannelSummary out{line(name, drops, in_flight, with_delay, in_elsewhere), std::move(node), {}};
        std::lock_guard lock(mutex_);
        out.frames.in = in_ + in_elsewhere;
        out.frames.out = out_;
        out.frames.dropped = drops.total();
        out.frames.reasons = drops.counted();
        out.frames.in_flight = in_flight.total();
        return out;
    }

private:
    // The delays from capture to output of a part of the run.
    struct Delays {
        uint64_t count = 0;
        int64_t sum_us = 0;
        int64_t worst_us = 0;

        void add(int64_t delay_us) {
            ++count;
            sum_us += delay_us;
            worst_us = std::max(worst_us, delay_us);
        }
        Delays combined(const Delays &other) const {
            return {count + other.count, sum_us + other.sum_us, std::max(worst_us, other.worst_us)};
        }
        // "PREFIX12.5 ms mean, 40.1 ms worst"; nothing without a frame out.
        std::string text(const char *prefix) const {
            if (count == 0) return {};
            return prefix + milliseconds(sum_us / static_cast<int64_t>(count)) + " mean, " + milliseconds(worst_us) +
                   " worst";
        }
    };

    // Frames out per second between the first and the last; a single frame has no rate.
    std::string rate_text() const {
        if (out_ < 2 || last_out_us_ <= first_out_us_) return "no rate";
        char text[32];
        std::snprintf(text, sizeof text, "%.1f/s out",
                      static_cast<double>(out_ - 1) * 1e6 / static_cast<double>(last_out_us_ - first_out_us_));
        return text;
    }

    static std::string milliseconds(int64_t us) {
        char text[32];
        std::snprintf(text, sizeof text, "%.1f ms", static_cast<double>(us) / 1000.0);
        return text;
    }

    mutable std::mutex mutex_;
    uint64_t in_ = 0;
    uint64_t out_ = 0;
    int64_t first_out_us_ = 0;
    int64_t last_out_us_ = 0;
    bool started_ = false;  // the pipeline's first second is over
    uint64_t dropped_while_starting_ = 0;
    Delays while_starting_;
    Delays after_start_;
};

}  // namespace kestrum
