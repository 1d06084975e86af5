// Status values of the stand-in, one scheme for every block.
#pragma once

#include <kestrum/kestrum_common.h>

#include <cstdint>

namespace kestrum {

constexpr int32_t status(int32_t module, int32_t code) {
    return KESTRUM_STATUS(module, code);
}

constexpr int32_t kOk = 0;

}  // namespace kestrum
