// The one loop that retries a platform call its signal interrupted. Only the Linux layer
// includes it: every call the library makes to the platform is made there.
#pragma once

#include <cerrno>

namespace kolvatine::os_detail {

// Calls `call` until it answers something other than a failure with EINTR.
template <class F>
auto retry_interrupted(F&& call) {
  for (;;) {
    auto result = call();
    if (result >= 0 || errno != EINTR) return result;
  }
}

}  // namespace kolvatine::os_detail
