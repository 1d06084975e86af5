/* Test control of the stand-in platform: what KESTRUM_FAULTS and KESTRUM_TRACE set, reachable from
 * inside a test process. Not part of a device's platform library. */
#ifndef KESTRUM_TEST_CONTROL_H
#define KESTRUM_TEST_CONTROL_H

#include "kestrum_common.h"

KESTRUM_EXTERN_C_BEGIN

/* Replaces the fault table (KESTRUM_FAULTS syntax; "" for none) and restarts the call counts of
 * CALL#N. Returns 0, or -1 when the table does not parse (the old one then stays). */
int kestrum_test_set_faults(const char *table);

/* Appends the call trace to path from now on; a null path stops tracing. Returns 0 or -1. */
int kestrum_test_set_trace(const char *path);

KESTRUM_EXTERN_C_END

#endif
