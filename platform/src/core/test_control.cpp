/*
 * Hands a fault table or trace path from C to the shared Runtime, returning 0 on success, -1
 * otherwise.
 */
#include "runtime.h"

#include <kestrum/kestrum_test_control.h>

extern "C" int kestrum_test_set_faults(const char *table) {
    return kestrum::Runtime::instance().set_faults(table ? table : "", nullptr) ? 0 : -1;
}

extern "C" int kestrum_test_set_trace(const char *path) {
    return kestrum::Runtime::instance().set_trace(path, nullptr) ? 0 : -1;
}
