/*
 * Turns the first field that a record check refuses into a status and one log line. The public
 * checks differ in the code they pass on, and all end in refuse(), which sets status_. Once
 * status_ is nonzero the later checks return early, so the order of a chain decides which field is
 * reported.
 */
#include "record_check.h"

#include "log.h"
#include "status.h"

#include <cstdio>

namespace kestrum {

RecordCheck &RecordCheck::in_range(const char *field, int64_t value, bool accepted, const char *takes, ...) {
    va_list args;
    va_start(args, takes);
    check(ERR_CODE_ILLEGAL_PARAM, field, value, accepted, takes, args);
    va_end(args);
    return *this;
}

RecordCheck &RecordCheck::supported(const char *field, int64_t value, bool accepted, const char *takes, ...) {
    va_list args;
    va_start(args, takes);
    check(ERR_CODE_NOT_SUPPORT, field, value, accepted, takes, args);
    va_end(args);
    return *this;
}

RecordCheck &RecordCheck::zero(const char *field, bool all_zero, int32_t code) {
    if (status_ == 0 && !all_zero) refuse(code, field, "not all zero", "zero there");
    return *this;
}

void RecordCheck::check(int32_t code, const char *field, int64_t value, bool accepted, const char *takes,
                        va_list args) {
    if (status_ != 0 || accepted) return;
    // Formatted only once a field is refused; vsnprintf cuts a longer text to 159 characters and
    // its terminator.
    char takes_text[160];
    std::vsnprintf(takes_text, sizeof takes_text, takes, args);
    char value_text[32];
    std::snprintf(value_text, sizeof value_text, "%lld", static_cast<long long>(value));
    refuse(code, field, value_text, takes_text);
}

void RecordCheck::refuse(int32_t code, const char *field, const char *value_text, const char *takes) {
    // Qualified, because the member status() hides the free function here.
    status_ = kestrum::status(module_, code);
    platform_log(3, call_, "%s.%s is %s: refused, the platform takes %s", record_, field, value_text, takes);
}

}  // namespace kestrum
