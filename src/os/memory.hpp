// Hints about memory the process is about to fill.
#pragma once

#include <cstdint>
#include <span>

namespace kolvatine::os {

// Asks that the whole 2 MiB pages inside `buffer`, not yet touched, be backed by huge pages
// where the platform allows it on request: a large buffer then faults in a few pages rather
// than thousands. A hint: nothing is answered, and a platform that declines changes nothing.
void advise_huge_pages(std::span<std::uint8_t> buffer);

}  // namespace kolvatine::os
