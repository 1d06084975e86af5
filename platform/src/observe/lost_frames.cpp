/*
 * Each loss is noted on the timeline, if there is one, then raises the block's count and the
 * process-wide one that while_fed() compares, before lose_one() decides whether to log it.
 */
#include "lost_frames.h"

#include "log.h"
#include "timeline.h"

#include <cstdarg>
#include <cstdio>

namespace kestrum {
namespace {

std::atomic<uint64_t> g_lost_anywhere{0};

}  // namespace

uint64_t frames_lost_anywhere() {
    return g_lost_anywhere.load(std::memory_order_relaxed);
}

void LostFrames::lose(const char *function, const char *format, ...) noexcept {
    if (Timeline *timeline = kestrum::timeline()) timeline->drop(function, "failed", -1);
    va_list args;
    va_start(args, format);
    lose_one(function, format, args);
    va_end(args);
}

void LostFrames::lose_for_memory(const char *function, const char *format, ...) noexcept {
    out_of_memory_.fetch_add(1, std::memory_order_relaxed);
    if (Timeline *timeline = kestrum::timeline()) timeline->drop(function, "out of memory", -1);
    va_list args;
    va_start(args, format);
    lose_one(function, format, args);
    va_end(args);
}

void LostFrames::lose_one(const char *function, const char *format, va_list args) noexcept {
    const uint64_t total = count_.fetch_add(1, std::memory_order_relaxed) + 1;
    g_lost_anywhere.fetch_add(1, std::memory_order_relaxed);
    const auto now = std::chrono::steady_clock::now();
    uint64_t unlogged = 0;
    {
        std::lock_guard lock(mutex_);
        // Zero means no line was written yet, so the first loss is logged whatever the clock says.
        if (count_at_last_line_ != 0 && now - last_line_ < std::chrono::seconds(1)) return;
        // With the last line at count 4, losses 5 to 7 return above and loss 8 gives 8 - 4 - 1 =
        // 3.
        unlogged = total - count_at_last_line_ - 1;
        last_line_ = now;
        count_at_last_line_ = total;
    }
    // Formatted after the lock is released, so that other threads losing frames don't wait for the
    // log; text past 511 characters is cut.
    char message[512];
    std::vsnprintf(message, sizeof message, format, args);
    if (unlogged == 0) {
        platform_log(2, function, "%s", message);
    } else {
        platform_log(2, function, "%s (and %llu more since the last line)", message,
                     static_cast<unsigned long long>(unlogged));
    }
}

}  // namespace kestrum
