// Starting a background thread without letting an exception out of the core.
#pragma once

#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace kolvatine {

// None when the system cannot start another thread; the caller carries on without it.
template <class F>
std::optional<std::thread> try_start_thread(F&& body) {
  try {
    return std::thread(std::forward<F>(body));
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

// Joins a worker and discards however it ended.
inline void join_quietly(std::thread& thread) {
  if (thread.joinable()) thread.join();
}

}  // namespace kolvatine
