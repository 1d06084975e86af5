#include "calls.h"

#include <kestrum/kestrum.h>

// Every call of the list is an operation the public headers declare.
#define KESTRUM_CALL_DECLARED(block, operation) \
    static_assert(sizeof(&QM_MPI_##block##_##operation) != 0, "QM_MPI_" #block "_" #operation " is declared");
KESTRUM_CALLS(KESTRUM_CALL_DECLARED)
#undef KESTRUM_CALL_DECLARED

namespace kestrum {

std::optional<Call> find_call(std::string_view name) {
    for (size_t i = 0; i < std::size(kCallInfo); ++i) {
        if (kCallInfo[i].name == name) return static_cast<Call>(i);
    }
    return std::nullopt;
}

}  // namespace kestrum
