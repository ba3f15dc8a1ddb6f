// Readable payloads kept as sections of the sector layer's own private backing, one per claim
// under its location and ordinal, and read back through a section reader behind the layer's
// cache mutex.
#pragma once

#include <cstdint>
#include <memory>

#include "flux/c1541/sectors.hpp"

namespace kolvatine {

// A sink over a fresh backing, or the session-storage refusal.
Result<std::unique_ptr<C1541PayloadSink>> c1541_section_payload_sink();

}  // namespace kolvatine
