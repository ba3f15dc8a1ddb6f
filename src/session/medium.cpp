/*
 * Accessors that answer one question over all four medium kinds, each by visiting the Medium
 * variant with an overload set that has one case per kind. Archives report no device type and the
 * shared virtual article. Flux and authored media defer to their own helpers. Disk media read
 * their fields directly.
 */
#include "session/medium.hpp"

#include <type_traits>

#include "common/format_text.hpp"

namespace kolvatine {

// Id 7 gives "media7".
std::string display_media_id(std::uint64_t id) { return format_text("media{}", id); }

std::string medium_name(const Medium& medium) {
  struct Namer {
    std::string operator()(const DiskMedium& m) const { return quoted_name(m.path_text); }
    std::string operator()(const ArchiveMedium& m) const { return quoted_name(m.name()); }
    std::string operator()(const AuthoredMedium& m) const { return describe_authored(m); }
    std::string operator()(const FluxMediumRecord& m) const { return quoted_name(m.container_name); }
  };
  return std::visit(Namer{}, medium);
}

std::optional<DeviceType> medium_device_type(const Medium& medium) {
  struct Recorder {
    std::optional<DeviceType> operator()(const DiskMedium& m) const { return m.device_type; }
    std::optional<DeviceType> operator()(const ArchiveMedium&) const { return std::nullopt; }
    std::optional<DeviceType> operator()(const AuthoredMedium& m) const { return authored_device_type(m); }
    std::optional<DeviceType> operator()(const FluxMediumRecord& m) const { return flux_device_type(m); }
  };
  return std::visit(Recorder{}, medium);
}

const Article& medium_article(const Medium& medium) {
  struct Of {
    const Article& operator()(const DiskMedium& m) const { return *m.article; }
    const Article& operator()(const ArchiveMedium&) const { return kArticleVirtual; }
    const Article& operator()(const AuthoredMedium& m) const { return *m.article; }
    const Article& operator()(const FluxMediumRecord& m) const { return flux_article(m); }
  };
  return std::visit(Of{}, medium);
}

// ArchiveMedium exposes its assurance through a method while the other kinds hold a member, so the
// branch is chosen at compile time per kind.
const Assurance& medium_assurance(const Medium& medium) {
  return std::visit(
      [](const auto& m) -> const Assurance& {
        if constexpr (std::is_same_v<std::decay_t<decltype(m)>, ArchiveMedium>) return m.assurance();
        else return m.assurance;
      },
      medium);
}

// Access mode is read from the assurance, so it always agrees with medium_assurance.
AccessMode medium_access(const Medium& medium) { return medium_assurance(medium).access; }

}  // namespace kolvatine
