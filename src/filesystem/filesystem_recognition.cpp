/*
 * Works out which filesystem an image holds by letting each enrolled adapter probe it and keeping
 * the claims of highest confidence. A single top claim names the result. Tied top claims leave id
 * and name empty and list each contender's evidence, and no claim at all gives only a note.
 * namespace_adapter_by_id looks an adapter up by its id instead.
 */
#include "filesystem/filesystem_recognition.hpp"

#include <array>

#include "common/format_text.hpp"
#include "filesystem/cpm_adapter.hpp"
#include "filesystem/hdos_adapter.hpp"

namespace kolvatine {

std::span<const NamespaceAdapter* const> enrolled_namespace_adapters() {
  static const std::array<const NamespaceAdapter*, 4> enrolled = {
      &hdos_namespace_adapter(), &cpm_namespace_adapter(), &cpm_heath_h17_adapter(), &cpm_heath_soft_adapter()};
  return enrolled;
}

Result<FilesystemRecognition> recognize_filesystem_among(std::span<const NamespaceAdapter* const> adapters,
                                                         Device& device) {
  std::uint8_t best = 0;
  std::vector<std::pair<const NamespaceAdapter*, NamespaceClaim>> kept;
  for (const NamespaceAdapter* adapter : adapters) {
    std::optional<NamespaceClaim> claim = KV_TRY(adapter->probe(device));
    if (!claim) continue;
    // The first claim is always kept, even at confidence 0. A higher claim replaces all kept
    // claims, an equal one joins them and a lower one is dropped; a probe error ends recognition.
    if (kept.empty() || claim->confidence > best) {
      best = claim->confidence;
      kept.clear();
    } else if (claim->confidence < best) {
      continue;
    }
    kept.emplace_back(adapter, std::move(*claim));
  }
  FilesystemRecognition out;
  if (kept.empty()) {
    out.evidence.push_back("no filesystem signatures found");
    return out;
  }
  if (kept.size() == 1) {
    out.id = std::string(kept.front().first->id());
    out.name = std::string(kept.front().first->name());
    out.confidence = kept.front().second.confidence;
    out.evidence = std::move(kept.front().second.evidence);
    return out;
  }
  // Ambiguity leaves confidence at 0 and leaves id and name absent.
  out.evidence.push_back(format_text("filesystem recognition is ambiguous at confidence {}", best));
  for (auto& [adapter, claim] : kept) {
    out.evidence.push_back(format_text("competing filesystem '{}':", adapter->id()));
    for (const std::string& line : claim.evidence) out.evidence.push_back("  " + line);
  }
  return out;
}

Result<FilesystemRecognition> recognize_filesystem(Device& device) {
  return recognize_filesystem_among(enrolled_namespace_adapters(), device);
}

}  // namespace kolvatine

namespace kolvatine {

Result<const NamespaceAdapter*> namespace_adapter_by_id(std::string_view id) {
  std::string ids;
  for (const NamespaceAdapter* adapter : enrolled_namespace_adapters()) {
    // Ids compare exactly, case included; the collected list of ids is complete only when nothing
    // matched.
    if (adapter->id() == id) return adapter;
    if (!ids.empty()) ids += ", ";
    ids += adapter->id();
  }
  return fail_io(ErrorCategory::Unsupported,
                 format_text("'{}' names no namespace adapter enrolled here; the enrolled ones are {}", id, ids));
}

}  // namespace kolvatine
