// The names of every platform operation, as they appear in the trace and the fault table.
#pragma once

#include <string_view>

namespace kestrum {

bool is_platform_call(std::string_view name);

}  // namespace kestrum
