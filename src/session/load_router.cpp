/*
 * Turns a LoadSource into a Medium using the loader named by the declared format's registry row.
 * open_load_source first checks the format's device. It then checks that the source's shape,
 * single or collection, matches the row's takes_collection, and refuses with
 * describe_load_source's text on a mismatch. It then visits the row's loader variant with a Loader
 * that moves handles or namespace files out of the source. Because the source is taken by value,
 * whatever a loader does not move is released when the call returns.
 */
#include "session/load_router.hpp"

#include "common/format_text.hpp"
#include "open/archive_open.hpp"
#include "open/discovery.hpp"

namespace kolvatine {

// Supplies the source's shape for refusal text; a vector of three handles reads "a collection of 3
// opened files".
std::string describe_load_source(const LoadSource& source) {
  struct Describe {
    std::string operator()(const OneOpenedFile&) const { return "one opened file"; }
    std::string operator()(const OpenedFileCollection& c) const {
      return format_text("a collection of {} opened files", c.handles.size());
    }
    std::string operator()(const OneNamespaceFile& f) const {
      return format_text("the file '{}' from a medium's namespace", f.source.origin.entry_name);
    }
    std::string operator()(const NamespaceFileCollection& c) const {
      return format_text("a collection of {} files from a medium's namespace", c.sources.size());
    }
  };
  return std::visit(Describe{}, source);
}

Result<Medium> open_load_source(LoadSource source, const FormatDeclaration& declaration, std::uint64_t cache_bytes) {
  KV_CHECK(check_device_for_format(declaration.format));
  const FormatRegistryRow& row = format_row(declaration.format);
  // Both collection alternatives count as a collection. A row that takes a collection and is
  // offered one opened file is refused here, before any loader sees the source.
  const bool collection =
      std::holds_alternative<OpenedFileCollection>(source) || std::holds_alternative<NamespaceFileCollection>(source);
  if (collection != row.takes_collection)
    return fail_io(ErrorCategory::Unsupported, format_text("the {} reads {}, and the load offered {}", row.name,
                                                           format_source_shape(row), describe_load_source(source)));
  struct Loader {
    LoadSource& source;
    const FormatDeclaration& declaration;
    const FormatRegistryRow& row;
    std::uint64_t cache_bytes;
    // Handles only the two single shapes and uses std::get on OneOpenedFile when the source is not
    // a namespace file. It therefore relies on the shape check having ruled out collections for
    // this row.
    Result<Medium> operator()(const ImageLoader&) const {
      if (auto* member = std::get_if<OneNamespaceFile>(&source)) {
        // The member rides the archive's claim; no recovery journal is derived from its name.
        OpenedArtifact artifact = archive_member_source(std::move(member->source));
        return Medium(disk_medium(KV_TRY(identify_and_open(std::move(artifact), std::nullopt, &declaration)),
                                  cache_bytes));
      }
      // The handle is moved out of the source, so the source no longer owns it once discovery
      // begins.
      SharedFile handle = std::move(std::get<OneOpenedFile>(source).handle);
      DiskDiscovery discovery = KV_TRY(open_handed_over(std::move(handle), declaration));
      return Medium(disk_medium(std::move(discovery), cache_bytes));
    }
    // Same two single shapes as the image loader: a namespace member is wrapped as an
    // archive-member artifact, and an opened handle has its size taken first, which can fail.
    Result<Medium> operator()(const FluxContainerLoader& loader) const {
      // A member rides the archive's claim and is read from its span; a handed-over handle is the claim.
      OpenedArtifact artifact =
          std::holds_alternative<OneNamespaceFile>(source)
              ? archive_member_source(std::move(std::get<OneNamespaceFile>(source).source))
              : KV_TRY(handle_size(std::move(std::get<OneOpenedFile>(source).handle)));
      return Medium(KV_TRY(load_flux_container(loader, row.spelling, row.name, std::move(artifact),
                                               *format_recorded_device(declaration.format), cache_bytes)));
    }
    // Opened handles are moved into the entry vector in one range assign, and namespace files are
    // emplaced one at a time; either way the source's own vector is left holding moved-from
    // values.
    Result<Medium> operator()(const FluxCollectionLoader& loader) const {
      std::vector<CollectionEntry> collection;
      if (auto* files = std::get_if<OpenedFileCollection>(&source)) {
        collection.assign(std::make_move_iterator(files->handles.begin()), std::make_move_iterator(files->handles.end()));
      } else {
        for (FileSource& member : std::get<NamespaceFileCollection>(source).sources)
          collection.emplace_back(std::move(member));
      }
      return Medium(KV_TRY(load_flux_collection(loader, row.spelling, row.name, std::move(collection),
                                                *format_recorded_device(declaration.format), cache_bytes)));
    }
    // Only a caller-opened handle is read as an archive; a namespace file is refused and named by
    // its entry, so archives are not opened inside archives.
    Result<Medium> operator()(const ArchiveLoader&) const {
      if (const auto* member = std::get_if<OneNamespaceFile>(&source))
        return fail_io(ErrorCategory::Unsupported,
                       format_text("this release reads an archive from the caller's own opened file: '{}' was reached "
                                   "through another medium's namespace, and a nested archive is not claimed",
                                   member->source.origin.entry_name));
      SharedFile handle = std::move(std::get<OneOpenedFile>(source).handle);
      OpenedArchive opened = KV_TRY(load_archive_on_handle(std::move(handle), row.spelling));
      return Medium(finish_archive_medium(std::move(opened), cache_bytes));
    }
    // A format whose reader this build does not carry yet: the source is dropped (its handles
    // closed) with the refusal.
    Result<Medium> operator()(const NoLoader&) const {
      return fail_io(ErrorCategory::Unsupported,
                     format_text("the {} is not read by this build yet: no {} loader is part of it", row.name,
                                 row.spelling));
    }
  };
  // Loader holds references to source, declaration and row; all outlive the visit because source
  // is this function's own parameter.
  return std::visit(Loader{source, declaration, row, cache_bytes}, row.loader);
}

}  // namespace kolvatine
