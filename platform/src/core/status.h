// Status values of the stand-in, one scheme for every block.
#pragma once

#include "calls.h"

#include <kestrum/kestrum_common.h>

#include <cstdint>

namespace kestrum {

constexpr int32_t status(int32_t module, int32_t code) {
    return KESTRUM_STATUS(module, code);
}

constexpr int32_t kOk = 0;

// The header's name of a failing status's code ("ERR_CODE_NO_DATA"), or null when the status is not
// one of the platform's: 0, or a value outside the scheme, a module of no call, a code of no name.
constexpr const char *status_code_name(int32_t st) {
    if (st == 0 || st != status(KESTRUM_STATUS_MODULE(st), KESTRUM_STATUS_CODE(st))) return nullptr;
    bool known_module = false;
    for (const CallInfo &c : kCallInfo) known_module = known_module || c.module == KESTRUM_STATUS_MODULE(st);
    if (!known_module) return nullptr;
    switch (KESTRUM_STATUS_CODE(st)) {
#define KESTRUM_ERR_CODE_NAME(name, value) \
    case value:                            \
        return #name;
        KESTRUM_ERR_CODES(KESTRUM_ERR_CODE_NAME)
#undef KESTRUM_ERR_CODE_NAME
    }
    return nullptr;
}

static_assert(status_code_name(ERR_VI_NOT_CONFIG) == std::string_view("ERR_CODE_NOT_CONFIG"));

}  // namespace kestrum
