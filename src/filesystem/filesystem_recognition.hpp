// Recognition of a namespace by content: every enrolled reader probes, the most confident wins.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "filesystem/namespace_catalog.hpp"
#include "io/device.hpp"
#include "common/error.hpp"

namespace kolvatine {

struct NamespaceClaim {
  std::uint8_t confidence = 0;  // 0 to 100
  std::vector<std::string> evidence;
};

class NamespaceAdapter {
 public:
  virtual ~NamespaceAdapter() = default;
  virtual std::string_view id() const = 0;
  virtual std::string_view name() const = 0;
  virtual Result<std::optional<NamespaceClaim>> probe(Device& device) const = 0;
  virtual Result<std::unique_ptr<NamespaceCatalog>> open(Device& device) const = 0;
};

struct FilesystemRecognition {
  // Absent when there is no single winner.
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::uint8_t confidence = 0;
  std::vector<std::string> evidence;
};

// The readers enrolled for recognition, in probe order.
std::span<const NamespaceAdapter* const> enrolled_namespace_adapters();

Result<FilesystemRecognition> recognize_filesystem_among(std::span<const NamespaceAdapter* const> adapters,
                                                         Device& device);
Result<FilesystemRecognition> recognize_filesystem(Device& device);

}  // namespace kolvatine

namespace kolvatine {

// The enrolled adapter with exactly this id.
Result<const NamespaceAdapter*> namespace_adapter_by_id(std::string_view id);

}  // namespace kolvatine
