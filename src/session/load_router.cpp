#include "session/load_router.hpp"

#include <fmt/format.h>

#include "open/discovery.hpp"

namespace kolvatine {

namespace {

bool is_disk_image_format(const Format& format) {
  return std::holds_alternative<format::Raw>(format) || std::holds_alternative<format::Qcow2>(format) ||
         std::holds_alternative<format::Vdi>(format) || std::holds_alternative<format::H8d>(format) ||
         std::holds_alternative<format::Imd>(format);
}

}  // namespace

std::string describe_load_source(const LoadSource& source) {
  if (const auto* c = std::get_if<OpenedFileCollection>(&source))
    return fmt::format("a collection of {} opened files", c->handles.size());
  return "one opened file";
}

Result<Medium> open_load_source(LoadSource source, const FormatDeclaration& declaration, std::uint64_t cache_bytes) {
  KV_CHECK(check_device_for_format(declaration.format));
  const FormatCatalogEntry& entry = format_entry(declaration.format);
  const bool collection = std::holds_alternative<OpenedFileCollection>(source);
  if (collection != entry.takes_collection)
    return fail_io(ErrorCategory::Unsupported, fmt::format("the {} reads {}, and the load offered {}", entry.name,
                                                           format_source_shape(entry), describe_load_source(source)));
  if (is_disk_image_format(declaration.format)) {
    SharedFile handle = std::move(std::get<OneOpenedFile>(source).handle);
    DiskDiscovery discovery = KV_TRY(open_handed_over(std::move(handle), declaration));
    return Medium(disk_medium(std::move(discovery), cache_bytes));
  }
  // Archives and flux containers are read by their own subsystems, which this build does not
  // carry yet; the source is dropped (its handles closed) with the refusal.
  return fail_io(ErrorCategory::Unsupported,
                 fmt::format("the {} is not read by this build yet: no {} loader is part of it", entry.name,
                             entry.spelling));
}

}  // namespace kolvatine
