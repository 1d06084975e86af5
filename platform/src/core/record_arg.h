// A record passed to a platform call, as the call's trace and checks see it.
#pragma once

#include <cstddef>

namespace kestrum {

// Traced as its bytes at call entry, or, for a record that the call only fills, as the call left it
// (its bytes at entry carry nothing and may never have been written).
struct RecordArg {
    const void *data;
    size_t size;
    bool filled_by_call = false;
};

template <class T>
RecordArg record(const T *p) {
    return {p, sizeof(T)};
}

template <class T>
RecordArg filled_record(T *p) {
    return {p, sizeof(T), true};
}

}  // namespace kestrum
