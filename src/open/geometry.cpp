/*
 * Gathers what a disk image's evidence says about its cylinders, heads, sectors per track and
 * sector size, and settles each of the four parts on its own. medium_geometry_from_adapter
 * collects readings in a fixed order: the format's declaration or declared block size, then the
 * partition table's unit and end tuples, then each addressable partition's boot record. It passes
 * them to establish_geometry, which settles sector size, heads and sectors first. Only when all
 * three settle can a cylinder count be derived from the content size and appended as one more
 * reading. The Geometry it returns keeps every reading, a sentence per contradicted part and the
 * names of unsettled parts, which geometry_state and geometry_rule_refusal turn into a state word
 * or into coordinates or a refusal.
 */
#include "open/geometry.hpp"

#include "common/checked.hpp"
#include "common/format_text.hpp"

namespace kolvatine {

namespace {

// These views point at literals with static storage, which is what lets Geometry::unsettled hold
// string_view without dangling.
constexpr std::string_view kCylinderCount = "the cylinder count";
constexpr std::string_view kHeadCount = "the head count";
constexpr std::string_view kSectorsPerTrack = "the sectors per track";
constexpr std::string_view kSectorSize = "the sector size";

// Settles one part from the readings in order: a zero value states nothing; the first
// statement wins only if every other agrees, and only the first difference is told.
template <class T>
std::optional<T> settle(const std::vector<GeometryReading>& readings, std::optional<T> GeometryReading::*part,
                        std::string_view part_name, std::vector<std::string>& conflicts) {
  // Example for heads: readings stating none, 0, 16, 16 settle at 16; readings stating 16 then 255
  // give one conflict sentence and no value, and readings after the difference are not examined.
  const GeometryReading* first = nullptr;
  for (const GeometryReading& reading : readings) {
    const std::optional<T>& value = reading.*part;
    // A zero counts as silence, so a boot record whose bytes-per-sector field is zero does not
    // contradict a stated 512.
    if (!value || *value == 0) continue;
    if (first == nullptr) {
      first = &reading;
      continue;
    }
    // first was set only for an engaged, nonzero value, so dereferencing its part here is sound.
    if (*value != *(first->*part)) {
      conflicts.push_back(format_text("{}: {} states {} and {} states {} \u2014 both readings stand and neither settles it",
                                      part_name, first->at, *(first->*part), reading.at, *value));
      // A contradicted part comes back empty, so establish_geometry also lists it among the
      // unsettled parts; it appears both there and in conflicts.
      return std::nullopt;
    }
  }
  if (first == nullptr) return std::nullopt;
  return *(first->*part);
}

// The cylinder count the content's extent holds at the settled heads, sectors and sector size.
std::optional<GeometryReading> derived_cylinders(std::uint64_t content_bytes, std::uint64_t sector_bytes,
                                                 std::uint32_t heads, std::uint32_t sectors_per_track) {
  // settle never yields zero, so sector_bytes, heads and sectors_per_track are all nonzero and
  // neither division can divide by zero. Content smaller than one sector yields no reading.
  const std::uint64_t total = content_bytes / sector_bytes;
  if (total == 0) return std::nullopt;
  // Both factors are 32-bit, so the product fits.
  const std::uint64_t per_cylinder = std::uint64_t{heads} * sectors_per_track;
  // Example: 1,474,560 bytes of 512-byte sectors are 2880 sectors; at 2 heads of 18 sectors, 36
  // per cylinder, that is exactly 80 cylinders. 1,000,000 bytes give 1953 sectors: 54 whole
  // cylinders (1944 sectors) and 9 over, so the recording spans 55.
  const std::uint64_t whole = total / per_cylinder;
  const std::uint64_t rest = total % per_cylinder;
  // A partial last cylinder still counts as spanned, so the count rounds up; the checked addition
  // guards the one case where whole is already at its maximum.
  const auto spanned = rest == 0 ? std::optional<std::uint64_t>(whole) : checked_add<std::uint64_t>(whole, 1);
  if (!spanned) return std::nullopt;
  // A count past 32 bits yields no reading at all rather than a truncated one.
  const auto cylinders = checked_cast<std::uint32_t>(*spanned);
  if (!cylinders) return std::nullopt;

  // This reading goes through settle like any other, so a stated cylinder count that disagrees
  // with the extent becomes a conflict.
  GeometryReading reading;
  reading.source = GeometrySource::ExtentArithmetic;
  reading.at = "the content's own extent";
  reading.cylinders = *cylinders;
  if (rest == 0) {
    reading.detail = format_text("{} bytes hold {} sectors of {} bytes, which is exactly {} cylinders of {} sectors",
                                 content_bytes, total, sector_bytes, whole, per_cylinder);
  } else {
    reading.detail = format_text(
        "{} bytes hold {} sectors of {} bytes, which is {} whole cylinders of {} sectors and {} sectors into cylinder "
        "{}: the recording spans {} cylinders and the content does not hold all of the last one",
        content_bytes, total, sector_bytes, whole, per_cylinder, rest, whole, *spanned);
  }
  return reading;
}

// Works over any range whose elements append to a std::string; it is used with both string and
// string_view vectors. An empty range gives an empty string.
template <class Range>
std::string join(const Range& parts, std::string_view separator) {
  std::string out;
  bool first = true;
  for (const auto& part : parts) {
    if (!first) out += separator;
    out += part;
    first = false;
  }
  return out;
}

}  // namespace

std::string_view geometry_state(const Geometry& geometry) {
  if (geometry.determined) return "determined";
  // Conflicts separate a contradicted geometry from one that is merely missing parts; a geometry
  // with neither, as a default-constructed one, reads as unstated.
  return geometry.conflicts.empty() ? "unstated" : "undetermined";
}

// Readings are taken by value so the derived reading can be appended and the whole list moved into
// the result.
Geometry establish_geometry(std::vector<GeometryReading> readings, std::uint64_t content_bytes) {
  Geometry g;
  // The order of these calls is the order conflict sentences appear in: sector size, heads,
  // sectors per track, then cylinders.
  const auto sector_bytes = settle(readings, &GeometryReading::sector_bytes, kSectorSize, g.conflicts);
  const auto heads = settle(readings, &GeometryReading::heads, kHeadCount, g.conflicts);
  const auto sectors = settle(readings, &GeometryReading::sectors_per_track, kSectorsPerTrack, g.conflicts);
  if (sector_bytes && heads && sectors) {
    if (auto derived = derived_cylinders(content_bytes, *sector_bytes, *heads, *sectors)) {
      // Appended after every source reading, so any stated cylinder count is the one the derived
      // value is measured against.
      readings.push_back(std::move(*derived));
    }
  }
  const auto cylinders = settle(readings, &GeometryReading::cylinders, kCylinderCount, g.conflicts);

  // This order differs from the settling order above; it gives unsettled its cylinders-first
  // order.
  if (!cylinders) g.unsettled.push_back(kCylinderCount);
  if (!heads) g.unsettled.push_back(kHeadCount);
  if (!sectors) g.unsettled.push_back(kSectorsPerTrack);
  if (!sector_bytes) g.unsettled.push_back(kSectorSize);
  // Determined exactly when all four parts settled; the numeric fields stay zero otherwise.
  g.determined = g.unsettled.empty();
  if (g.determined) {
    g.sector_bytes = *sector_bytes;
    g.cylinders = *cylinders;
    g.heads = *heads;
    g.sectors_per_track = *sectors;
  }
  g.readings = std::move(readings);
  return g;
}

// No check on determined: an undetermined geometry prints its zero fields.
std::string display_geometry(const Geometry& geometry) {
  return format_text("{} cylinders of {} heads at {} sectors of {} bytes", geometry.cylinders, geometry.heads,
                     geometry.sectors_per_track, geometry.sector_bytes);
}

Result<GeometryCoordinates> geometry_rule_refusal(const Geometry& geometry, std::string_view name) {
  if (geometry.determined) {
    return GeometryCoordinates{geometry.cylinders, geometry.heads, geometry.sectors_per_track, geometry.sector_bytes};
  }
  // Conflicts are reported ahead of missing parts, and the refusal lists every conflict sentence.
  if (!geometry.conflicts.empty()) {
    return fail_io(ErrorCategory::Unsupported,
                   format_text("the sources beneath {} disagree about its geometry and nothing here settles it, so "
                               "there are no coordinates to address in: {}",
                               name, join(geometry.conflicts, "; ")),
                   "geometry-undetermined");
  }
  // establish_geometry never leaves a geometry both undetermined and with nothing unsettled, but a
  // default-constructed Geometry is, hence the generic fallback.
  const std::string parts = geometry.unsettled.empty() ? std::string("a geometry") : join(geometry.unsettled, ", ");
  return fail_io(ErrorCategory::Unsupported,
                 format_text("nothing beneath {} states {}, so it has no coordinates to address in; every reading "
                             "taken is on the medium's geometry",
                             name, parts),
                 "geometry-unstated");
}

// The order readings are pushed matters, since settle measures every later statement against the
// first one for each part.
Geometry medium_geometry_from_adapter(const DiskGeometryEvidence& evidence) {
  std::vector<GeometryReading> readings;

  // A fixed recording geometry excludes the declared block size; the block size reading is taken
  // only when the format records no fixed geometry.
  if (evidence.fixed) {
    const FixedRecordingGeometry& f = *evidence.fixed;
    GeometryReading r;
    r.source = GeometrySource::FormatDeclaration;
    r.at = format_text("the {} format's own declaration", evidence.format);
    r.detail = format_text(
        "the {} adapter records {} cylinders of {} side(s) at {} sectors of {} bytes for every image it claims",
        evidence.format, f.cylinders, f.sides, f.sectors_per_track, f.sector_size);
    r.cylinders = f.cylinders;
    r.heads = f.sides;
    r.sectors_per_track = f.sectors_per_track;
    r.sector_bytes = f.sector_size;
    readings.push_back(std::move(r));
  } else if (evidence.declared_block_size) {
    GeometryReading r;
    r.source = GeometrySource::FormatDeclaration;
    r.at = "the load's own declaration of the block size";
    r.detail = format_text("the {} reading records no addressable unit, so the load declared {}-byte blocks",
                           evidence.format, *evidence.declared_block_size);
    r.sector_bytes = *evidence.declared_block_size;
    readings.push_back(std::move(r));
  }

  // Only an MBR-backed pool adds the 512-byte unit and the end tuples' heads and sectors; an end
  // tuple stating zero for either is ignored when settling.
  if (evidence.pool_from_mbr) {
    GeometryReading r;
    r.source = GeometrySource::PartitionTable;
    r.at = "the partition table's own addressing unit";
    r.detail = format_text(
        "the table's extents are numbered in {}-byte blocks, which is what this release's reading of the scheme is "
        "written against",
        512);
    r.sector_bytes = 512;
    readings.push_back(std::move(r));
    // Each end tuple is its own reading, so two primary entries with different tuples produce a
    // conflict naming both.
    for (const EndTupleInference& tuple : evidence.end_tuples) {
      GeometryReading t;
      t.source = GeometrySource::PartitionTable;
      t.at = format_text("the end tuple of partition {}", tuple.ordinal);
      t.detail = tuple.sentence;
      t.heads = tuple.heads;
      t.sectors_per_track = tuple.sectors_per_track;
      readings.push_back(std::move(t));
    }
  }

  // Partitions are read in pool order, so an earlier boot record is the reference for later ones.
  for (const AddressablePartition& partition : evidence.addressable) {
    // A sector the source does not hold, or cannot give, states nothing; it is not an error
    // of the geometry.
    if (!check_readable_extent(evidence.narrowing, partition.start, 512)) continue;
    // Zeroed so a short read cannot leave stale bytes in the span given to the boot record parser.
    std::array<std::uint8_t, 512> sector{};
    if (!evidence.read_sector(partition.start, std::span<std::uint8_t, 512>(sector))) continue;
    const auto record = evidence.boot_record_geometry(std::span<const std::uint8_t, 512>(sector));
    if (!record) continue;
    // Both fields are 16 bits wide in the record, so they always fit a reading's 32 bits.
    const auto narrow = [](std::optional<std::uint64_t> v) -> std::optional<std::uint32_t> {
      if (!v || *v == 0) return std::nullopt;
      return checked_cast<std::uint32_t>(*v);
    };
    const auto sectors = narrow(record->sectors_per_track);
    const auto heads = narrow(record->heads);
    GeometryReading r;
    r.source = GeometrySource::BootRecord;
    r.at = format_text("the boot record at partition {}", partition.ordinal);
    r.detail = format_text("the boot record records {} bytes per sector, {}, and {}", record->bytes_per_sector,
                           sectors ? format_text("{} sectors per track", *sectors) : std::string("no sectors-per-track"),
                           heads ? format_text("{} heads", *heads) : std::string("no head count"));
    // bytes_per_sector is stored unfiltered; a zero here is skipped by settle.
    r.sector_bytes = record->bytes_per_sector;
    r.sectors_per_track = sectors;
    r.heads = heads;
    readings.push_back(std::move(r));
  }

  // The content's presented size is what any derived cylinder count is measured from.
  return establish_geometry(std::move(readings), evidence.content_bytes);
}

// The coordinates are taken as given: determined is set directly, nothing passes through settle,
// and no extent-derived reading is added, so conflicts and unsettled stay empty.
Geometry geometry_stated_by(GeometrySource source, std::string at, std::string detail,
                            const AuthoredCoordinates& c) {
  GeometryReading reading;
  reading.source = source;
  reading.at = std::move(at);
  reading.detail = std::move(detail);
  reading.cylinders = c.cylinders;
  reading.heads = c.heads;
  reading.sectors_per_track = c.sectors_per_track;
  reading.sector_bytes = c.sector_bytes;
  Geometry g;
  g.determined = true;
  g.sector_bytes = c.sector_bytes;
  g.cylinders = c.cylinders;
  g.heads = c.heads;
  g.sectors_per_track = c.sectors_per_track;
  g.readings.push_back(std::move(reading));
  return g;
}

}  // namespace kolvatine
