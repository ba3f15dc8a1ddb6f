/*
 * Implements the per-kind verbs on a loaded medium: its names and sizes, raw and content reads and
 * writes, sector addressing, commit and rollback. Each verb first checks the variant alternative.
 * content_kind_refusal is the shared gate: it refuses archives, flux records and authored blanks
 * with explanatory errors, and leaves only disk media and authored media that have content_size.
 * Disk content passes the poison check, the readable narrowing and the image's recovery check,
 * then goes through the session cache, which fills from the image. Authored content is bounded by
 * its content size and cached over its storage device. Raw reads go to the source bytes without
 * the cache. Commit and rollback act on the caches that content writes filled.
 */
#include "model/medium_verbs.hpp"

#include <fmt/format.h>

#include "common/checked.hpp"
#include "model/commit.hpp"
#include "model/authored.hpp"
#include "model/content_view.hpp"
#include "model/discovery.hpp"

namespace kolvatine {

namespace {

// Every refusal built through this helper is an io error in the Unsupported category.
Error unsupported(std::string reason) { return Error::io(ErrorCategory::Unsupported, std::move(reason)); }

// A flux medium with no container name is named by the collection text instead of a quoted path.
std::string flux_name(const FluxMediumRecord& m) {
  return m.container_name ? fmt::format("'{}'", *m.container_name)
                          : std::string("this flux medium (loaded from a declared collection)");
}

// A poisoned disk medium refuses every content verb with the failed commit's message.
Status check_poison(const DiskMedium& disk) {
  // The stored text is returned as an Io failure, so the caller sees the failed commit's own
  // message.
  if (disk.poison) return fail_io(ErrorCategory::Io, *disk.poison);
  return {};
}

// content_size is dereferenced without a check. Callers reach this only after content_kind_refusal
// has refused authored media that lack it.
Status check_authored_bound(const AuthoredMedium& m, std::uint64_t offset, std::uint64_t length, bool write) {
  return check_authored_span(*m.content_size, offset, length, write);
}

}  // namespace

Error archive_refusal(std::string_view verb, const std::string& name) {
  return unsupported(fmt::format(
      "'{}' addresses a space and {} holds an archive medium, whose vantage is a namespace: an archive records no "
      "scheme, has no volume and no sector to address, and its content is reached through the namespace door of the "
      "direct partition it bears",
      verb, name));
}

// This refusal is built as an invalid-image error that carries the flux format spelling, not
// through unsupported().
Error flux_byte_plane_refusal(std::string_view verb, const FluxMediumRecord& medium) {
  return invalid_image_error_owned(
      ErrorCategory::Unsupported, medium.format_spelling,
      fmt::format("'{}' addresses a byte plane and {} holds a flux medium, whose recording is pulses in an exact "
                  "rotational frame (P13): its content is reached through the presentation ladder — bitstream(), "
                  "bytestream(), and the namespace door of the direct partition it bears",
                  verb, flux_name(medium)));
}

Error authored_refusal(std::string_view verb, const std::string& name) {
  return unsupported(fmt::format(
      "'{}' reads a medium the way an image format presents it — the container it is, the layout recorded on it, "
      "the namespace above that — and {} has none of them: it was created whole by the author and is session-backed "
      "until an explicit encode gives it an artifact",
      verb, name));
}

// Both kind and article are dereferenced, so the authored medium must carry both pointers.
Error authored_blank_refusal(std::string_view verb, const AuthoredMedium& m) {
  return unsupported(fmt::format(
      "'{}' addresses content and this authored medium is a {} — the {} itself, with nothing recorded on it, which "
      "is the whole of what the kind states. Content arrives either way: an authored blank whose content is "
      "addressed states its coordinates at creation ('{}'), and a blank article takes a published layout through "
      "`record_as` on its direct partition",
      verb, m.kind->name, m.article->name, "chs-disk"));
}

// On success this returns a pointer into the variant, which stays valid only while the medium
// holds the flux alternative. Otherwise the message names the kind it does hold: disk, archive, or
// (by elimination) authored.
Result<FluxMediumRecord*> require_flux_medium(Medium& medium, std::string_view verb) {
  if (auto* f = std::get_if<FluxMediumRecord>(&medium)) return f;
  const std::string name = medium_name(medium);
  std::string rest;
  if (std::holds_alternative<DiskMedium>(medium))
    rest = fmt::format("{} holds a block medium, whose recording is presented by its format adapter", name);
  else if (std::holds_alternative<ArchiveMedium>(medium))
    rest = fmt::format("{} holds an archive medium, which no device recorded", name);
  else
    rest = fmt::format("{} was recorded by no device at all — the author created it whole", name);
  return fail(unsupported(fmt::format("'{}' reads a flux recording's presentation, and {}: the flux questions answer "
                                      "where the device type's profile bears flux (P13, P30)",
                                      verb, rest)));
}

// Checks run in this order: archive, flux, then authored blank. A nullopt result therefore means a
// disk medium or an authored medium with content_size, and later std::get<AuthoredMedium> calls
// rely on that.
std::optional<Error> content_kind_refusal(const Medium& medium, std::string_view verb) {
  if (std::holds_alternative<ArchiveMedium>(medium)) return archive_refusal(verb, medium_name(medium));
  if (const auto* f = std::get_if<FluxMediumRecord>(&medium)) return flux_byte_plane_refusal(verb, *f);
  if (const auto* m = std::get_if<AuthoredMedium>(&medium); m && !m->content_size)
    return authored_blank_refusal(verb, *m);
  return std::nullopt;
}

// Gives the artifact's path: path_text for a disk, the name for an archive, the container name for
// flux. An authored medium has none.
std::optional<std::string> medium_path(const Medium& medium) {
  struct Of {
    std::optional<std::string> operator()(const DiskMedium& m) const { return m.path_text; }
    std::optional<std::string> operator()(const ArchiveMedium& m) const { return m.name; }
    std::optional<std::string> operator()(const AuthoredMedium&) const { return std::nullopt; }
    std::optional<std::string> operator()(const FluxMediumRecord& m) const { return m.container_name; }
  };
  return std::visit(Of{}, medium);
}

// For an image read out of an archive this gives the entry name, where medium_path gives the
// archive's path.
std::optional<std::string> medium_image_path(const Medium& medium) {
  if (const auto* d = std::get_if<DiskMedium>(&medium)) return d->image_path;
  return medium_path(medium);
}

// For a disk this is the raw source length, which can differ from the decoded content size that
// content_size reports. An authored medium reports 0.
std::uint64_t medium_image_size_bytes(const Medium& medium) {
  struct Of {
    std::uint64_t operator()(const DiskMedium& m) const { return m.source->len(); }
    std::uint64_t operator()(const ArchiveMedium& m) const { return m.size; }
    std::uint64_t operator()(const AuthoredMedium&) const { return 0; }
    std::uint64_t operator()(const FluxMediumRecord& m) const { return m.source_size; }
  };
  return std::visit(Of{}, medium);
}

// A disk answers with its image's decoded size. An authored medium answers with its declared
// content_size, which is present because the refusal check passed.
Result<std::uint64_t> content_size(const Medium& medium, std::string_view verb) {
  if (auto refusal = content_kind_refusal(medium, verb)) return fail(std::move(*refusal));
  if (const auto* d = std::get_if<DiskMedium>(&medium)) return d->image->size();
  return *std::get<AuthoredMedium>(medium).content_size;
}

// A disk's cache is used without a null check. An authored medium's cache is checked first because
// it may have none.
bool medium_is_modified(const Medium& medium) {
  if (const auto* d = std::get_if<DiskMedium>(&medium)) return d->cache->is_modified();
  if (const auto* a = std::get_if<AuthoredMedium>(&medium)) return a->cache && a->cache->is_modified();
  return false;
}

// Only a disk carries a container version; each other kind gets its own refusal.
Result<ContainerVersion> medium_format(const Medium& medium) {
  if (const auto* d = std::get_if<DiskMedium>(&medium)) return d->container_version;
  if (const auto* f = std::get_if<FluxMediumRecord>(&medium)) return fail(flux_byte_plane_refusal("format", *f));
  if (std::holds_alternative<ArchiveMedium>(medium)) return fail(archive_refusal("format", medium_name(medium)));
  return fail(authored_refusal("format", medium_name(medium)));
}

// Raw reads are checked against the source bytes. A disk is checked against its readable narrowing
// first, so a narrowing refusal takes precedence over the end-of-image error.
Status check_raw_read(Medium& medium, std::uint64_t offset, std::uint64_t length) {
  if (auto* d = std::get_if<DiskMedium>(&medium)) {
    KV_CHECK(check_readable_extent(d->narrowing, offset, length));
    // For example, offset 1000 with length 24 over a 1020-byte source is refused here.
    if (!span_within(offset, length, d->source->len()))
      return fail_io(ErrorCategory::Io, fmt::format("read past end of image (offset {}, length {})", offset, length));
    return {};
  }
  if (auto* a = std::get_if<ArchiveMedium>(&medium)) {
    if (!span_within(offset, length, a->source->len()))
      return fail_io(ErrorCategory::Io, fmt::format("read past end of image (offset {}, length {})", offset, length));
    return {};
  }
  if (const auto* f = std::get_if<FluxMediumRecord>(&medium)) return fail(flux_byte_plane_refusal("read_at", *f));
  return fail(authored_refusal("read_at", medium_name(medium)));
}

Status medium_read_at(Medium& medium, std::uint64_t offset, std::span<std::uint8_t> buffer) {
  KV_CHECK(check_raw_read(medium, offset, buffer.size()));
  // Only disk and archive media pass check_raw_read. The read goes straight to the source and
  // skips the session cache, so uncommitted writes are not visible through it.
  if (auto* d = std::get_if<DiskMedium>(&medium)) return d->source->read_at(offset, buffer);
  return std::get<ArchiveMedium>(medium).source->read_at(offset, buffer);
}

// Checks run in order: poison, narrowing, recovered range. The cache then serves the read, filling
// missing ranges from the image's fill device.
Status disk_content_read(DiskMedium& disk, std::uint64_t offset, std::span<std::uint8_t> buffer) {
  KV_CHECK(check_poison(disk));
  KV_CHECK(check_readable_extent(disk.narrowing, offset, buffer.size()));
  KV_CHECK(disk.image->check_recovered(offset, buffer.size()));
  return disk.cache->read(disk.image->cache_fill_device(), offset, buffer);
}

Status content_read_at(Medium& medium, std::uint64_t offset, std::span<std::uint8_t> buffer) {
  // Past this refusal only a disk medium or an authored medium with content remains.
  if (auto refusal = content_kind_refusal(medium, "read_at")) return fail(std::move(*refusal));
  if (auto* d = std::get_if<DiskMedium>(&medium)) return disk_content_read(*d, offset, buffer);
  auto& a = std::get<AuthoredMedium>(medium);
  // An authored read is bounded by content_size, with the write flag false.
  KV_CHECK(check_authored_bound(a, offset, buffer.size(), false));
  return a.cache->read(*a.storage, offset, buffer);
}

Status content_write_at(Medium& medium, std::uint64_t offset, std::span<const std::uint8_t> data) {
  if (auto refusal = content_kind_refusal(medium, "write_at")) return fail(std::move(*refusal));
  // A disk write checks poison, then write access, and lands in the session cache. It stays
  // uncommitted until medium_commit and is discarded by medium_rollback.
  if (auto* d = std::get_if<DiskMedium>(&medium)) {
    KV_CHECK(check_poison(*d));
    KV_CHECK(check_write_access(*d));
    return d->cache->write(d->image->cache_fill_device(), offset, data);
  }
  auto& a = std::get<AuthoredMedium>(medium);
  // An authored write is bounded by content_size with the write flag set, then cached over the
  // storage device.
  KV_CHECK(check_authored_bound(a, offset, data.size(), true));
  return a.cache->write(*a.storage, offset, data);
}

// Returns the byte offset of one whole sector within the content. The checks run in the numbered
// order below, so the first failing condition decides which refusal the caller sees.
Result<std::uint64_t> sector_offset(PooledMedium& pooled, std::string_view verb, std::uint32_t cylinder,
                                    std::uint32_t head, std::uint32_t sector, std::uint64_t offered) {
  const Medium& medium = pooled.medium;
  const std::string name = medium_name(medium);
  const auto not_addressed = [](std::string text) {
    return fail(unsupported(std::move(text)).with_rule("not-sector-addressed"));
  };
  // 1. Is the medium sector-addressed at all? A flux medium's sectors are reached through its
  // presentation ladder, never through the byte plane.
  if (const auto* f = std::get_if<FluxMediumRecord>(&medium)) return fail(flux_byte_plane_refusal(verb, *f));
  if (std::holds_alternative<ArchiveMedium>(medium))
    return not_addressed(fmt::format("{} was recorded by no device — an archive's content is reached by the names it "
                                     "holds — so there is no cylinder, head or sector of it to address",
                                     name));
  if (const auto* a = std::get_if<AuthoredMedium>(&medium)) {
    if (!a->content_size)
      return not_addressed(fmt::format(
          "{} is a blank article with nothing recorded on it, so there is no cylinder, head or sector of it to "
          "address: an authored medium addressed by coordinates states them at creation",
          name));
  } else if (const std::optional<DeviceType> type = medium_device_type(medium); type) {
    // Only a device type whose addressing is "block" is refused here. A disk medium with no
    // settled device type goes on to the geometry check.
    if (device_addressing(*type) == "block")
      return not_addressed(fmt::format("a {} ({}) addresses its recording by {}, so it has no cylinder, head and "
                                       "sector to be told: read it through the partition that composes it",
                                       device_type_name(type), device_type_spelling(type), "block"));
  }
  // 2. A determined geometry.
  const GeometryCoordinates g = KV_TRY(geometry_rule_refusal(pooled.geometry, name));
  // 3. A whole sector.
  if (offered != g.sector_bytes)
    return fail(unsupported(fmt::format("one sector of this recording is {} bytes and {} were offered: a sector is "
                                        "read and written whole or not at all",
                                        g.sector_bytes, offered))
                    .with_rule("partial-sector"));
  // 4. Inside the coordinates.
  if (cylinder >= g.cylinders || head >= g.heads || sector < 1 || sector > g.sectors_per_track)
    return fail(Error::io(ErrorCategory::NotFound,
                          fmt::format("cylinder {}, head {}, sector {} lies outside this recording's coordinates: {}, "
                                      "with cylinders and heads numbered from 0 and sectors from 1",
                                      cylinder, head, sector, display_geometry(pooled.geometry)),
                          "outside-geometry"));
  // 5-7. Inside the content.
  const std::uint64_t size = KV_TRY(content_size(medium, verb));
  // Sectors are numbered from 1, hence sector - 1. With 80 cylinders, 2 heads, 18 sectors per
  // track and 512-byte sectors, cylinder 1, head 0, sector 1 gives index (1*2+0)*18+0 = 36 and
  // offset 18432.
  const std::uint64_t index =
      (std::uint64_t{cylinder} * g.heads + head) * g.sectors_per_track + (sector - 1);
  // A product that overflows yields no value, and that case is reported the same as a sector past
  // the content.
  const auto offset = checked_mul(index, g.sector_bytes);
  if (!offset || !span_within(*offset, g.sector_bytes, size))
    return fail(Error::io(ErrorCategory::NotFound,
                          fmt::format("cylinder {}, head {}, sector {} is inside this recording's coordinates ({}) and "
                                      "past the content, which holds {} bytes: the last cylinder is not wholly present",
                                      cylinder, head, sector, display_geometry(pooled.geometry), size),
                          "outside-geometry"));
  return *offset;
}

// Returns 0 when the geometry is undetermined, so the caller sizes no buffer.
std::uint64_t sector_buffer_bytes(const PooledMedium& pooled) {
  return pooled.geometry.determined ? pooled.geometry.sector_bytes : 0;
}

Status medium_read_sector(PooledMedium& pooled, std::uint32_t cylinder, std::uint32_t head, std::uint32_t sector,
                          std::span<std::uint8_t> buffer) {
  // The buffer's size is what is offered, and it must equal the sector size exactly.
  const std::uint64_t offset = KV_TRY(sector_offset(pooled, "read_sector", cylinder, head, sector, buffer.size()));
  return content_read_at(pooled.medium, offset, buffer);
}

Status medium_write_sector(PooledMedium& pooled, std::uint32_t cylinder, std::uint32_t head, std::uint32_t sector,
                           std::span<const std::uint8_t> data) {
  const std::uint64_t offset = KV_TRY(sector_offset(pooled, "write_sector", cylinder, head, sector, data.size()));
  return content_write_at(pooled.medium, offset, data);
}

// A disk commit goes through commit_medium, which can leave the medium poisoned. An authored
// commit writes its cached changes into the storage device.
Status medium_commit(Medium& medium) {
  if (auto refusal = content_kind_refusal(medium, "commit")) return fail(std::move(*refusal));
  if (auto* d = std::get_if<DiskMedium>(&medium)) return commit_medium(*d);
  auto& a = std::get<AuthoredMedium>(medium);
  return a.cache->commit(*a.storage);
}

// Rollback drops the cached writes and reports success for every kind that passes the refusal
// check.
Status medium_rollback(Medium& medium) {
  if (auto refusal = content_kind_refusal(medium, "rollback")) return fail(std::move(*refusal));
  if (auto* d = std::get_if<DiskMedium>(&medium)) {
    d->cache->rollback();
    return {};
  }
  std::get<AuthoredMedium>(medium).cache->rollback();
  return {};
}

}  // namespace kolvatine
