// Checks the fields of a record that a call was handed, one after the other. The first field refused
// decides the call's status and is logged once, at level 3, in the call's name: the record, the field,
// its value and what the platform takes there, so that a program's author sees which word to mend.
// The checks after it are skipped.
#pragma once

#include <kestrum/kestrum_common.h>

#include <cstdarg>
#include <cstdint>

namespace kestrum {

class RecordCheck {
public:
    RecordCheck(const char *call, const char *record, int32_t module) : call_(call), record_(record), module_(module) {}

    // A value outside what the platform takes (ERR_CODE_ILLEGAL_PARAM); `takes` says what it takes.
    RecordCheck &in_range(const char *field, int64_t value, bool accepted, const char *takes, ...)
        __attribute__((format(printf, 5, 6)));
    // A value the platform does not implement (ERR_CODE_NOT_SUPPORT).
    RecordCheck &supported(const char *field, int64_t value, bool accepted, const char *takes, ...)
        __attribute__((format(printf, 5, 6)));
    // Words that must be zero: reserved ones (ERR_CODE_ILLEGAL_PARAM), or ones whose other values the
    // platform does not implement (ERR_CODE_NOT_SUPPORT).
    RecordCheck &zero(const char *field, bool all_zero, int32_t code = ERR_CODE_ILLEGAL_PARAM);

    // 0, or the status of the first field refused.
    int32_t status() const { return status_; }

private:
    void check(int32_t code, const char *field, int64_t value, bool accepted, const char *takes, va_list args)
        __attribute__((format(printf, 6, 0)));
    void refuse(int32_t code, const char *field, const char *value_text, const char *takes);

    const char *call_;
    const char *record_;
    int32_t module_;
    int32_t status_ = 0;
};

}  // namespace kestrum
