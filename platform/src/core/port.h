// The two ends of a bind: a block's port is a source of frames or a destination for them.
#pragma once

namespace kestrum {

enum class PortRole { Source, Destination };

}  // namespace kestrum
