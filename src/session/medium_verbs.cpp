/*
 * Verbs that look at a medium's kind once and then act through that kind's own functions. Disk
 * media and authored media with recorded content have a byte content plane; archives, flux
 * recordings and blank authored media are refused. content_kind_refusal is the shared gate:
 * content_size, content reads and writes, commit and rollback call it first and then only tell
 * disk from authored. Sector verbs turn cylinder, head and sector into a content offset with
 * sector_offset, then use the content plane. Sector writes run inside write_undoably, so a failed
 * write is undone in the session cache.
 */
#include "session/medium_verbs.hpp"

#include "common/checked.hpp"
#include "common/format_text.hpp"
#include "session/disk_commit.hpp"

namespace kolvatine {

namespace {

// The usual overload-set idiom: it inherits every lambda's call operator so std::visit can pick
// the one matching the active kind. The deduction guide lets Kinds{...} be written without
// template arguments.
template <class... F>
struct Kinds : F... {
  using F::operator()...;
};
template <class... F>
Kinds(F...) -> Kinds<F...>;

}  // namespace

// The pointer aims into the variant and stays valid only while the medium holds the flux
// alternative. Every other kind gets a refusal worded for that kind.
Result<FluxMediumRecord*> require_flux_medium(Medium& medium, std::string_view verb) {
  if (auto* f = std::get_if<FluxMediumRecord>(&medium)) return f;
  const std::string name = medium_name(medium);
  std::string rest;
  if (std::holds_alternative<DiskMedium>(medium))
    rest = format_text("{} holds a block medium, whose recording is presented by its format adapter", name);
  else if (std::holds_alternative<ArchiveMedium>(medium))
    rest = format_text("{} holds an archive medium, which no device recorded", name);
  else
    rest = format_text("{} was recorded by no device at all — the author created it whole", name);
  return fail(unsupported_error(format_text("'{}' reads a flux recording's presentation, and {}: the flux questions answer "
                                      "where the device type's profile bears flux (P13, P30)",
                                      verb, rest)));
}

Result<std::shared_ptr<const Bitstream>> medium_bitstream(PooledMedium& pooled) {
  return flux_bitstream(*KV_TRY(require_flux_medium(pooled.medium, "bitstream")));
}

Result<std::shared_ptr<const Bytestream>> medium_bytestream(PooledMedium& pooled) {
  return flux_bytestream(*KV_TRY(require_flux_medium(pooled.medium, "bytestream")));
}

// Nullopt means the verb may use the content plane: always for a disk, and for an authored medium
// only once its content size is set.
std::optional<Error> content_kind_refusal(const Medium& medium, std::string_view verb) {
  return std::visit(Kinds{
                        [](const DiskMedium&) -> std::optional<Error> { return std::nullopt; },
                        [&](const ArchiveMedium& m) -> std::optional<Error> {
                          return archive_refusal(verb, quoted_name(m.name()));
                        },
                        [&](const AuthoredMedium& m) -> std::optional<Error> {
                          if (m.content_size) return std::nullopt;
                          return authored_blank_refusal(verb, m);
                        },
                        [&](const FluxMediumRecord& m) -> std::optional<Error> { return flux_byte_plane_refusal(verb, m); },
                    },
                    medium);
}

std::optional<std::string> medium_path(const Medium& medium) {
  return std::visit(Kinds{
                        [](const DiskMedium& m) { return m.path_text; },
                        [](const ArchiveMedium& m) { return m.name(); },
                        [](const AuthoredMedium&) { return std::optional<std::string>(); },
                        [](const FluxMediumRecord& m) { return m.container_name; },
                    },
                    medium);
}

// A disk medium's image path is preferred to its path text; every other kind falls back to
// medium_path.
std::optional<std::string> medium_image_path(const Medium& medium) {
  if (const auto* d = std::get_if<DiskMedium>(&medium)) return d->image_path;
  return medium_path(medium);
}

// A disk reports its source's length rather than its image's size, and an authored medium has no
// source, so it reports 0.
std::uint64_t medium_image_size_bytes(const Medium& medium) {
  return std::visit(Kinds{
                        [](const DiskMedium& m) { return m.source->len(); },
                        [](const ArchiveMedium& m) { return m.size(); },
                        [](const AuthoredMedium&) { return std::uint64_t{0}; },
                        [](const FluxMediumRecord& m) { return m.source_size; },
                    },
                    medium);
}

// Past the refusal only a disk, or an authored medium with a content size, can remain. The gate
// has already checked that size, so the dereference below is covered.
Result<std::uint64_t> content_size(const Medium& medium, std::string_view verb) {
  if (auto refusal = content_kind_refusal(medium, verb)) return fail(std::move(*refusal));
  if (const auto* d = std::get_if<DiskMedium>(&medium)) return d->image->size();
  return *std::get<AuthoredMedium>(medium).content_size;
}

// An authored medium without a cache, and any archive or flux medium, is never modified.
bool medium_is_modified(const Medium& medium) {
  return std::visit(Kinds{
                        [](const DiskMedium& m) { return m.cache->is_modified(); },
                        [](const AuthoredMedium& m) { return m.cache && m.cache->is_modified(); },
                        [](const auto&) { return false; },
                    },
                    medium);
}

Result<ContainerVersion> medium_format(const Medium& medium) {
  return std::visit(Kinds{
                        [](const DiskMedium& m) -> Result<ContainerVersion> { return m.container_version; },
                        [](const ArchiveMedium& m) -> Result<ContainerVersion> {
                          return fail(archive_refusal("format", quoted_name(m.name())));
                        },
                        [](const AuthoredMedium& m) -> Result<ContainerVersion> {
                          return fail(authored_refusal("format", describe_authored(m)));
                        },
                        [](const FluxMediumRecord& m) -> Result<ContainerVersion> {
                          return fail(flux_byte_plane_refusal("format", m));
                        },
                    },
                    medium);
}

// Authored and flux media are always refused, so a successful check leaves only a disk or an
// archive.
Status check_raw_read(Medium& medium, std::uint64_t offset, std::uint64_t length) {
  return std::visit(Kinds{
                        [&](const DiskMedium& m) { return check_disk_raw_read(m, offset, length); },
                        [&](const ArchiveMedium& m) { return check_archive_raw_read(m, offset, length); },
                        [](const AuthoredMedium& m) -> Status {
                          return fail(authored_refusal("read_at", describe_authored(m)));
                        },
                        [](const FluxMediumRecord& m) -> Status { return fail(flux_byte_plane_refusal("read_at", m)); },
                    },
                    medium);
}

Status medium_read_at(Medium& medium, std::uint64_t offset, std::span<std::uint8_t> buffer) {
  KV_CHECK(check_raw_read(medium, offset, buffer.size()));
  if (auto* d = std::get_if<DiskMedium>(&medium)) return d->source->read_at(offset, buffer);
  // Reached only for an archive, because check_raw_read refused every kind except disk and
  // archive.
  return std::get<ArchiveMedium>(medium).source->read_at(offset, buffer);
}

// A medium without a cache, or of a kind with no content plane, answers generation 0.
std::uint64_t content_generation(const Medium& medium) {
  if (const auto* d = std::get_if<DiskMedium>(&medium)) return d->cache ? d->cache->generation() : 0;
  if (const auto* a = std::get_if<AuthoredMedium>(&medium)) return a->cache ? a->cache->generation() : 0;
  return 0;
}

Status content_read_at(Medium& medium, std::uint64_t offset, std::span<std::uint8_t> buffer) {
  if (auto refusal = content_kind_refusal(medium, "read_at")) return fail(std::move(*refusal));
  if (auto* d = std::get_if<DiskMedium>(&medium)) return disk_content_read(*d, offset, buffer);
  return authored_content_read(std::get<AuthoredMedium>(medium), offset, buffer);
}

Status content_write_at(Medium& medium, std::uint64_t offset, std::span<const std::uint8_t> data) {
  if (auto refusal = content_kind_refusal(medium, "write_at")) return fail(std::move(*refusal));
  if (auto* d = std::get_if<DiskMedium>(&medium)) return disk_content_write(*d, offset, data);
  return authored_content_write(std::get<AuthoredMedium>(medium), offset, data);
}

// Opens an undo scope around one verb only when none is open. Inside an outer scope the verb runs
// bare, so the outer scope's undo also covers it. A failed status undoes the scope and a thrown
// exception undoes it and rethrows; only success closes it. With no cache the verb runs directly.
Status write_undoably(Medium& medium, const std::function<Status()>& verb) {
  SessionCache* cache = nullptr;
  if (auto* d = std::get_if<DiskMedium>(&medium)) cache = d->cache.get();
  if (auto* a = std::get_if<AuthoredMedium>(&medium)) cache = a->cache.get();
  if (!cache || cache->undoable()) return verb();
  cache->begin_undoable();
  Status done;
  try {
    done = verb();
  } catch (...) {
    cache->undo();
    throw;
  }
  if (done) {
    cache->end_undoable();
  } else {
    cache->undo();
  }
  return done;
}

// The checks run in order, each refusing before the next: sector addressing by kind, a determined
// geometry, a whole sector, coordinates in range, then the offset inside the content.
Result<std::uint64_t> sector_offset(PooledMedium& pooled, std::string_view verb, std::uint32_t cylinder,
                                    std::uint32_t head, std::uint32_t sector, std::uint64_t offered) {
  const Medium& medium = pooled.medium;
  const std::string name = medium_name(medium);
  const auto not_addressed = [](std::string text) {
    return fail(unsupported_error(std::move(text)).with_rule("not-sector-addressed"));
  };
  // 1. Is the medium sector-addressed at all? A flux medium's sectors are reached through its
  // presentation ladder, never through the byte plane.
  if (const auto* f = std::get_if<FluxMediumRecord>(&medium)) return fail(flux_byte_plane_refusal(verb, *f));
  if (std::holds_alternative<ArchiveMedium>(medium))
    return not_addressed(format_text("{} was recorded by no device — an archive's content is reached by the names it "
                                     "holds — so there is no cylinder, head or sector of it to address",
                                     name));
  if (const auto* a = std::get_if<AuthoredMedium>(&medium)) {
    if (!a->content_size)
      return not_addressed(format_text(
          "{} is a blank article with nothing recorded on it, so there is no cylinder, head or sector of it to "
          "address: an authored medium addressed by coordinates states them at creation",
          name));
  } else if (const std::optional<DeviceType> type = medium_device_type(medium); type) {
    // A medium whose device type addresses by block has no cylinder, head and sector here, even
    // when a geometry was determined.
    if (device_addressing(*type) == "block")
      return not_addressed(format_text("a {} ({}) addresses its recording by {}, so it has no cylinder, head and "
                                       "sector to be told: read it through the partition that composes it",
                                       device_type_name(type), device_type_spelling(type), "block"));
  }
  // 2. A determined geometry.
  const GeometryCoordinates g = KV_TRY(geometry_rule_refusal(pooled.geometry, name));
  // 3. A whole sector.
  if (offered != g.sector_bytes)
    return fail(unsupported_error(format_text("one sector of this recording is {} bytes and {} were offered: a sector is "
                                        "read and written whole or not at all",
                                        g.sector_bytes, offered))
                    .with_rule("partial-sector"));
  // 4. Inside the coordinates.
  if (cylinder >= g.cylinders || head >= g.heads || sector < 1 || sector > g.sectors_per_track)
    return fail(Error::io(ErrorCategory::NotFound,
                          format_text("cylinder {}, head {}, sector {} lies outside this recording's coordinates: {}, "
                                      "with cylinders and heads numbered from 0 and sectors from 1",
                                      cylinder, head, sector, display_geometry(pooled.geometry)),
                          "outside-geometry"));
  // 5-7. Inside the content.
  const std::uint64_t size = KV_TRY(content_size(medium, verb));
  // Sectors are numbered from 1, cylinders and heads from 0. With 2 heads, 9 sectors per track and
  // 512-byte sectors, cylinder 1, head 0, sector 3 gives index (1*2+0)*9+2 = 20 and offset 10240,
  // and bytes 10240 to 10751 must lie within the content.
  const std::uint64_t index =
      (std::uint64_t{cylinder} * g.heads + head) * g.sectors_per_track + (sector - 1);
  // A product that overflows is refused as lying past the content, the same as a short last
  // cylinder.
  const auto offset = checked_mul(index, g.sector_bytes);
  if (!offset || !span_within(*offset, g.sector_bytes, size))
    return fail(Error::io(ErrorCategory::NotFound,
                          format_text("cylinder {}, head {}, sector {} is inside this recording's coordinates ({}) and "
                                      "past the content, which holds {} bytes: the last cylinder is not wholly present",
                                      cylinder, head, sector, display_geometry(pooled.geometry), size),
                          "outside-geometry"));
  return *offset;
}

// 0 while the geometry is undetermined, so a caller sizing a buffer from this gets one that
// sector_offset refuses.
std::uint64_t sector_buffer_bytes(const PooledMedium& pooled) {
  return pooled.geometry.determined ? pooled.geometry.sector_bytes : 0;
}

Status medium_read_sector(PooledMedium& pooled, std::uint32_t cylinder, std::uint32_t head, std::uint32_t sector,
                          std::span<std::uint8_t> buffer) {
  const std::uint64_t offset = KV_TRY(sector_offset(pooled, "read_sector", cylinder, head, sector, buffer.size()));
  return content_read_at(pooled.medium, offset, buffer);
}

Status medium_write_sector(PooledMedium& pooled, std::uint32_t cylinder, std::uint32_t head, std::uint32_t sector,
                           std::span<const std::uint8_t> data) {
  const std::uint64_t offset = KV_TRY(sector_offset(pooled, "write_sector", cylinder, head, sector, data.size()));
  // The write runs in its own undo scope unless one is already open, so a refused write leaves the
  // cache as it was.
  return write_undoably(pooled.medium, [&] { return content_write_at(pooled.medium, offset, data); });
}

Status medium_commit(Medium& medium) {
  if (auto refusal = content_kind_refusal(medium, "commit")) return fail(std::move(*refusal));
  if (auto* d = std::get_if<DiskMedium>(&medium)) return commit_medium(*d);
  return authored_commit(std::get<AuthoredMedium>(medium));
}

// After the gate only a disk or a non-blank authored medium remains, and each drops its
// uncommitted cache contents.
Status medium_rollback(Medium& medium) {
  if (auto refusal = content_kind_refusal(medium, "rollback")) return fail(std::move(*refusal));
  if (auto* d = std::get_if<DiskMedium>(&medium)) {
    d->cache->rollback();
    return {};
  }
  std::get<AuthoredMedium>(medium).cache->rollback();
  return {};
}

// The overloads take non-const references, so each kind's identification may update the medium it
// reads.
Identification medium_identify(PooledMedium& pooled) {
  return std::visit(Kinds{
                        [](DiskMedium& m) { return disk_identification(m); },
                        [](ArchiveMedium& m) { return archive_identification(m); },
                        [](AuthoredMedium& m) { return authored_identification(m); },
                        [](FluxMediumRecord& m) { return flux_identification(m); },
                    },
                    pooled.medium);
}

}  // namespace kolvatine
