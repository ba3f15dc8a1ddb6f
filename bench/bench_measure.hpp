// What the C++ benches measure besides their own results: the peak resident memory of the
// process and its CPU time (on a shared machine the wall clock also counts other work).
#pragma once

#include <ctime>
#include <fstream>
#include <string>

namespace kolvatine::bench {

// Peak resident set since the last reset, in MiB (Linux: VmHWM, reset through clear_refs).
inline double peak_mib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0.0;
}

inline void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

inline double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace kolvatine::bench
