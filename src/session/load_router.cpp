#include "session/load_router.hpp"

#include <fmt/format.h>

#include "open/discovery.hpp"

namespace kolvatine {

std::string describe_load_source(const LoadSource& source) {
  if (const auto* c = std::get_if<OpenedFileCollection>(&source))
    return fmt::format("a collection of {} opened files", c->handles.size());
  return "one opened file";
}

Result<Medium> open_load_source(LoadSource source, const FormatDeclaration& declaration, std::uint64_t cache_bytes) {
  KV_CHECK(check_device_for_format(declaration.format));
  const FormatRegistryRow& row = format_row(declaration.format);
  const bool collection = std::holds_alternative<OpenedFileCollection>(source);
  if (collection != row.takes_collection)
    return fail_io(ErrorCategory::Unsupported, fmt::format("the {} reads {}, and the load offered {}", row.name,
                                                           format_source_shape(row), describe_load_source(source)));
  struct Loader {
    LoadSource& source;
    const FormatDeclaration& declaration;
    const FormatRegistryRow& row;
    std::uint64_t cache_bytes;
    Result<Medium> operator()(const ImageLoader&) const {
      SharedFile handle = std::move(std::get<OneOpenedFile>(source).handle);
      DiskDiscovery discovery = KV_TRY(open_handed_over(std::move(handle), declaration));
      return Medium(disk_medium(std::move(discovery), cache_bytes));
    }
    Result<Medium> operator()(const FluxContainerLoader& loader) const {
      SharedFile handle = std::move(std::get<OneOpenedFile>(source).handle);
      return Medium(KV_TRY(load_flux_container(loader, row.spelling, row.name, std::move(handle),
                                               *format_recorded_device(declaration.format), cache_bytes)));
    }
    // A format whose reader this build does not carry yet: the source is dropped (its handles
    // closed) with the refusal.
    Result<Medium> operator()(const NoLoader&) const {
      return fail_io(ErrorCategory::Unsupported,
                     fmt::format("the {} is not read by this build yet: no {} loader is part of it", row.name,
                                 row.spelling));
    }
  };
  return std::visit(Loader{source, declaration, row, cache_bytes}, row.loader);
}

}  // namespace kolvatine
