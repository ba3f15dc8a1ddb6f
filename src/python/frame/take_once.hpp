// The state of a take-once object (a Discovery, a FileSource): present until one load takes it,
// behind a mutex of the object's own that is held only while the state is read or taken.
#pragma once

#include <mutex>
#include <optional>
#include <utility>

#include "common/error.hpp"

namespace kolvatine::py {

template <class T>
struct TakeOnce {
  std::mutex mutex;
  std::optional<T> state;
};

// `read(state)` under the mutex, or the consumed refusal (not-found) once the state is gone.
template <class R, class T, class F>
Result<R> read_once(TakeOnce<T>& once, const char* consumed, F&& read) {
  std::lock_guard<std::mutex> lock(once.mutex);
  if (!once.state) return fail_io(ErrorCategory::NotFound, consumed);
  return read(*once.state);
}

// Moves the state out, leaving the object consumed; refuses one consumed already.
template <class T>
Result<T> take_once(TakeOnce<T>& once, const char* consumed) {
  std::optional<T> taken;
  {
    std::lock_guard<std::mutex> lock(once.mutex);
    taken.swap(once.state);
  }
  if (!taken) return fail_io(ErrorCategory::NotFound, consumed);
  return std::move(*taken);
}

}  // namespace kolvatine::py
