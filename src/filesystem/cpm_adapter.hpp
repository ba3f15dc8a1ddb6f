// The CP/M readers as enrolled for recognition and declaration: "cpm" recognizes a directory by
// its look and will not read it; a declared layout reads it and never claims anything.
#pragma once

#include <memory>
#include <optional>

#include "filesystem/cpm_layout.hpp"
#include "filesystem/filesystem_recognition.hpp"

namespace kolvatine {

// Claims a device whose directory windows hold at least two plausible CP/M entries.
Result<std::optional<NamespaceClaim>> cpm_probe(Device& device);

// Whether a 32-byte directory entry looks like one a CP/M 2.2 system wrote.
bool cpm_plausible_entry(const std::uint8_t* entry);

class CpmProbeAdapter final : public NamespaceAdapter {
 public:
  std::string_view id() const override { return "cpm"; }
  std::string_view name() const override { return "CP/M"; }
  Result<std::optional<NamespaceClaim>> probe(Device& device) const override { return cpm_probe(device); }
  Result<std::unique_ptr<NamespaceCatalog>> open(Device& device) const override;
};

class CpmDeclaredAdapter final : public NamespaceAdapter {
 public:
  explicit CpmDeclaredAdapter(const CpmLayout& layout) : layout_(layout) {}
  std::string_view id() const override { return layout_.id; }
  std::string_view name() const override { return layout_.name; }
  Result<std::optional<NamespaceClaim>> probe(Device&) const override { return std::optional<NamespaceClaim>(); }
  Result<std::unique_ptr<NamespaceCatalog>> open(Device& device) const override;
  const CpmLayout& layout() const { return layout_; }

 private:
  const CpmLayout& layout_;
};

const CpmProbeAdapter& cpm_namespace_adapter();
const CpmDeclaredAdapter& cpm_heath_h17_adapter();
const CpmDeclaredAdapter& cpm_heath_soft_adapter();

}  // namespace kolvatine
