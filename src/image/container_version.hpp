// The version a disk image's container states, where it has one.
#pragma once

#include <cstdint>
#include <variant>

namespace kolvatine {

struct NoContainerVersion {
  bool operator==(const NoContainerVersion&) const = default;
};
// An ImageDisk container, which carries no version number here.
struct ImdContainer {
  bool operator==(const ImdContainer&) const = default;
};
struct Qcow2ContainerVersion {
  std::uint32_t version = 0;
  bool operator==(const Qcow2ContainerVersion&) const = default;
};
struct VdiContainerVersion {
  std::uint16_t major = 0;
  std::uint16_t minor = 0;
  bool operator==(const VdiContainerVersion&) const = default;
};
using ContainerVersion = std::variant<NoContainerVersion, ImdContainer, Qcow2ContainerVersion, VdiContainerVersion>;

}  // namespace kolvatine
