// The HDOS reader as enrolled for recognition and declaration.
#pragma once

#include <memory>
#include <optional>

#include "filesystem/filesystem_recognition.hpp"

namespace kolvatine {

// The probe's read unit; a marker split across two reads is still seen.
inline constexpr std::uint64_t HDOS_PROBE_CHUNK = 4096;

// Claims a device that carries the text "HDOS" in any letter case, anywhere.
Result<std::optional<NamespaceClaim>> hdos_probe(Device& device);

class HdosAdapter final : public NamespaceAdapter {
 public:
  std::string_view id() const override { return "hdos"; }
  std::string_view name() const override { return "Heath Disk Operating System"; }
  Result<std::optional<NamespaceClaim>> probe(Device& device) const override { return hdos_probe(device); }
  Result<std::unique_ptr<NamespaceCatalog>> open(Device& device) const override;
};

const HdosAdapter& hdos_namespace_adapter();

}  // namespace kolvatine
