/*
 * Decodes an ImageDisk artifact in two passes over its bytes. The first pass walks every track
 * record after the 0x1A that ends the ASCII header. It validates each field, locates each sector's
 * payload and sums the decoded size against IMD_MAX_DECODED_BYTES, without writing any content.
 * The second pass sorts tracks by cylinder then head, and each track's sectors by id. In that
 * order it copies, fills or leaves zero each sector in a buffer sized once, noting unrecovered
 * sectors as holes. A geometry is then derived where the tracks form a uniform grid, and evidence
 * lines summarise the header text, the modes and the sector conditions.
 */
#include "image/imd_parse.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <numeric>
#include <set>
#include <string_view>

#include "common/checked.hpp"
#include "common/format_text.hpp"
#include "common/utf8.hpp"

namespace kolvatine {

namespace {

// Indexed by a track's mode byte, which the first pass limits to 0 through 5.
constexpr std::array<std::string_view, 6> kModeNames = {"FM, 500 kbps",  "FM, 300 kbps",  "FM, 250 kbps",
                                                        "MFM, 500 kbps", "MFM, 300 kbps", "MFM, 250 kbps"};

// One stored sector: where its payload lies in the artifact, and how it was recorded.
struct SectorRecord {
  // One past the type byte; left 0 for an unrecovered sector, whose payload is never read.
  std::size_t payload = 0;  // artifact offset of the data or the fill byte
  std::uint8_t type = 0;      // 0 to 8
  std::uint8_t id = 0;
};

struct TrackRecord {
  std::uint8_t mode = 0;
  std::uint8_t cylinder = 0;
  std::uint8_t head = 0;  // bits 0-5
  std::uint32_t count = 0;
  std::uint32_t sector_size = 0;
  // Ties the track to its sectors after tracks are reordered: its sectors are sectors[first]
  // through sectors[first + count - 1].
  std::size_t first = 0;  // index of its first sector in storage order
};

// Type byte classification: 0 holds no data, odd types are stored literally and even nonzero types
// as one fill byte; 3, 4, 7 and 8 carry a deleted-data mark and 5 through 8 a data error. Type 7,
// for instance, is literal, deleted and in error; type 6 is compressed and in error.
bool recovered(std::uint8_t type) { return type != 0; }
bool compressed(std::uint8_t type) { return type != 0 && type % 2 == 0; }
bool deleted(std::uint8_t type) { return type == 3 || type == 4 || type == 7 || type == 8; }
bool in_error(std::uint8_t type) { return type >= 5; }

Error invalid(std::string reason) { return imd_error(ErrorCategory::InvalidImage, std::move(reason)); }

Error truncated(std::size_t record, std::string_view what) {
  return invalid(format_text(
      "track record {} runs past the end of the artifact while reading {}: the file is short of what its own "
      "structure states",
      record, what));
}

// Splits the header text into lines on '\n', dropping a trailing '\r', surrounding whitespace and
// any line left empty. The loop runs while start is at most the text's length, so a final line
// without '\n' is kept; the empty segment after a closing '\n' is dropped.
std::vector<std::string> header_lines(std::span<const std::uint8_t> header) {
  const std::string text = decode_utf8_lossy(header);
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_whitespace(line);
    if (!line.empty()) lines.emplace_back(line);
    start = end + 1;
  }
  return lines;
}

}  // namespace

Error imd_error(ErrorCategory category, std::string reason) {
  return invalid_image_error_owned(category, "imd", std::move(reason));
}

std::string debug_imd_extent(const ImdExtent& extent) {
  std::string holes;
  for (const ImdHole& h : extent.holes) holes += format_text("{}({}, {})", holes.empty() ? "" : ", ", h.start, h.end);
  return format_text("ImdExtent {{ data: [{} bytes], holes: [{}] }}", extent.data.size(), holes);
}

Result<ImdDecoded> parse_imd(std::span<const std::uint8_t> artifact) {
  static constexpr std::array<std::uint8_t, 4> kSignature = {'I', 'M', 'D', ' '};
  if (artifact.size() < 4 || !std::equal(kSignature.begin(), kSignature.end(), artifact.begin()))
    return fail(invalid("the artifact does not open with ImageDisk's own signature"));
  // The header ends at the first 0x1A byte; since no signature byte is 0x1A, header_end is at
  // least 4.
  const auto eof_mark = std::find(artifact.begin(), artifact.end(), std::uint8_t{0x1A});
  if (eof_mark == artifact.end())
    return fail(invalid("the ASCII header is never terminated, so the track records have no stated beginning"));
  const std::size_t header_end = static_cast<std::size_t>(eof_mark - artifact.begin());

  // First pass: every record checked and its sectors located; nothing of the content exists yet.
  std::vector<TrackRecord> tracks;
  std::vector<SectorRecord> sectors;
  std::uint64_t decoded = 0;
  std::size_t pos = header_end + 1;
  const std::size_t size = artifact.size();
  // pos < size on entry, so size - pos never wraps; each later size - pos test is reached only
  // after pos has been advanced within bounds.
  for (std::size_t record = 0; pos < size; ++record) {
    if (size - pos < 5) return fail(truncated(record, "its header"));
    TrackRecord track;
    track.mode = artifact[pos];
    track.cylinder = artifact[pos + 1];
    const std::uint8_t head_byte = artifact[pos + 2];
    // Only bits 0-5 are the head; bit 7 announces a cylinder map and bit 6 a head map, tested
    // below.
    track.head = head_byte & 0x3F;
    track.count = artifact[pos + 3];
    const std::uint8_t size_code = artifact[pos + 4];
    pos += 5;
    if (track.mode > 5)
      return fail(invalid(
          format_text("track record {} states the encoding mode {}, and ImageDisk defines 0 through 5", record, track.mode)));
    if (size_code > 6)
      return fail(invalid(format_text("track record {} states the sector-size code {}, and ImageDisk defines 0 through 6",
                                      record, size_code)));
    if (track.count == 0)
      return fail(invalid(format_text(
          "track record {} states no sectors; an unformatted track is recorded by omitting it, not by declaring an "
          "empty one",
          record)));
    // Code 0 gives 128 bytes, code 2 gives 512 and code 6 gives 8192.
    track.sector_size = 128u << size_code;
    const std::size_t n = track.count;

    if (size - pos < n) return fail(truncated(record, "its sector-id map"));
    const std::span<const std::uint8_t> ids = artifact.subspan(pos, n);
    pos += n;
    // The optional maps are checked against the track's own cylinder and head rather than stored,
    // so every sector of a track shares its coordinates.
    if (head_byte & 0x80) {
      if (size - pos < n) return fail(truncated(record, "its cylinder map"));
      for (std::size_t i = 0; i < n; ++i)
        if (artifact[pos + i] != track.cylinder)
          return fail(invalid(format_text(
              "track record {} declares cylinder {} and its cylinder map states {} for one of its sectors; the two "
              "readings disagree and neither is preferred",
              record, track.cylinder, artifact[pos + i])));
      pos += n;
    }
    if (head_byte & 0x40) {
      if (size - pos < n) return fail(truncated(record, "its head map"));
      for (std::size_t i = 0; i < n; ++i)
        if (artifact[pos + i] != track.head)
          return fail(invalid(format_text(
              "track record {} declares head {} and its head map states {} for one of its sectors; the two readings "
              "disagree and neither is preferred",
              record, track.head, artifact[pos + i])));
      pos += n;
    }
    // Unique ids make the per-track sort below a total order over the track's sectors.
    std::array<bool, 256> seen{};
    for (std::uint8_t id : ids) {
      if (seen[id])
        return fail(invalid(format_text(
            "track record {} states the same sector id twice, so ordering its sectors by the identity they claim has "
            "no single answer",
            record)));
      seen[id] = true;
    }

    track.first = sectors.size();
    for (std::size_t i = 0; i < n; ++i) {
      if (pos >= size) return fail(truncated(record, "a sector record's type"));
      const std::uint8_t type = artifact[pos++];
      if (type > 8)
        return fail(invalid(format_text(
            "a sector record opens with the type byte {}, and ImageDisk defines 0 through 8; nothing here reads a "
            "record whose encoding the format does not state",
            type)));
      SectorRecord sector{pos, type, ids[i]};
      // Type 0 consumes nothing after its type byte; odd types consume sector_size bytes and even
      // ones a single fill byte.
      if (type == 0) {
        sector.payload = 0;
      } else if (type % 2 == 1) {
        if (size - pos < track.sector_size) return fail(truncated(record, "a sector's data"));
        pos += track.sector_size;
      } else {
        if (pos >= size) return fail(truncated(record, "a compressed sector's fill byte"));
        pos += 1;
      }
      sectors.push_back(sector);
    }

    // n is at most 255 and a sector at most 8192 bytes, so the product fits; checked_add guards
    // the running total, and the cap is tested per record so an oversized recording is refused
    // before any content is allocated.
    const auto grown = checked_add<std::uint64_t>(decoded, static_cast<std::uint64_t>(n) * track.sector_size);
    if (!grown || *grown > IMD_MAX_DECODED_BYTES)
      return fail(imd_error(ErrorCategory::Unsupported,
                            format_text("track record {} brings the decoded content past the {} bytes this reader lays "
                                        "out in memory",
                                        record, IMD_MAX_DECODED_BYTES)));
    decoded = *grown;
    tracks.push_back(track);
  }
  // An artifact whose header is followed directly by its end reaches here with no records.
  if (tracks.empty()) return fail(invalid("the artifact states no tracks at all, so there is no recording to read"));

  // Second pass: the content in cylinder, head and sector-id order.
  std::stable_sort(tracks.begin(), tracks.end(), [](const TrackRecord& a, const TrackRecord& b) {
    return a.cylinder != b.cylinder ? a.cylinder < b.cylinder : a.head < b.head;
  });
  ImdDecoded out;
  ImdExtent& extent = out.extent;
  // Sized once from the first pass's total, which the cap keeps within size_t; resize zero-fills,
  // so unrecovered sectors read as zeros.
  extent.data.resize(static_cast<std::size_t>(decoded));
  std::uint64_t compressed_count = 0, deleted_count = 0, error_count = 0, lost_count = 0;
  std::uint64_t at = 0;
  std::vector<std::size_t> order;
  for (const TrackRecord& track : tracks) {
    order.resize(track.count);
    // order holds this track's sector indices, then is sorted by claimed id: ids 3, 1, 2 stored in
    // that order are laid out as 1, 2, 3.
    std::iota(order.begin(), order.end(), track.first);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return sectors[a].id < sectors[b].id; });
    for (std::size_t index : order) {
      const SectorRecord& s = sectors[index];
      std::uint8_t* dest = extent.data.data() + at;
      if (!recovered(s.type)) {
        // at only grows, so holes are appended ascending and disjoint, as check_recovered's binary
        // search requires.
        extent.holes.push_back(ImdHole{at, at + track.sector_size});
        ++lost_count;
      } else if (compressed(s.type)) {
        std::memset(dest, artifact[s.payload], track.sector_size);
      } else {
        std::memcpy(dest, artifact.data() + s.payload, track.sector_size);
      }
      // Counts go by type alone, so one sector may add to the compressed, deleted and error counts
      // at once.
      if (compressed(s.type)) ++compressed_count;
      if (deleted(s.type)) ++deleted_count;
      if (in_error(s.type)) ++error_count;
      at += track.sector_size;
    }
  }

  // A geometry only where every track holds the same sectors and the tracks fill a grid.
  const TrackRecord& first = tracks.front();
  const bool uniform = std::all_of(tracks.begin(), tracks.end(), [&](const TrackRecord& t) {
    return t.count == first.count && t.sector_size == first.sector_size;
  });
  if (uniform) {
    std::set<std::uint8_t> cylinders, heads;
    for (const TrackRecord& t : tracks) {
      cylinders.insert(t.cylinder);
      heads.insert(t.head);
    }
    // A full grid needs one track per cylinder and head pair: 80 cylinders with heads 0 and 1 over
    // 160 tracks give 80 by 2; if only 40 cylinders hold head 1, 120 tracks against a product of
    // 160 give no geometry.
    if (cylinders.size() * heads.size() == tracks.size())
      out.geometry = DiskDescriptor{first.sector_size, static_cast<std::uint32_t>(cylinders.size()),
                                    static_cast<std::uint32_t>(heads.size()), first.count};
  }

  std::vector<std::string>& ev = out.evidence;
  ev.push_back(format_text(
      "ImageDisk: {} track(s), laid out in the sector order the recording states rather than the order the artifact "
      "stores them (D60)",
      tracks.size()));
  // The header span includes the signature, so its first line also appears here.
  for (const std::string& line : header_lines(artifact.first(header_end)))
    ev.push_back("the artifact's own header states: " + line);
  std::array<bool, 6> modes{};
  // Each mode appears once in the evidence however many tracks use it, listed in mode order and
  // joined with " and ".
  for (const TrackRecord& t : tracks) modes[t.mode] = true;
  std::string recorded;
  for (std::size_t m = 0; m < modes.size(); ++m)
    if (modes[m]) recorded += (recorded.empty() ? "" : " and ") + std::string(kModeNames[m]);
  ev.push_back("recorded " + recorded);
  if (out.geometry) {
    ev.push_back(format_text(
        "every track holds {} sectors of {} bytes, so the recording establishes {} cylinder(s) of {} head(s)",
        out.geometry->sectors_per_track, out.geometry->sector_size, out.geometry->cylinders, out.geometry->sides));
  } else {
    ev.push_back(
        "the tracks do not all hold the same sectors of the same size, so this recording has no single set of "
        "coordinates and declares none; its bytes and the filesystems above them read, and the sector verbs refuse "
        "rather than addressing it by a geometry it does not have");
  }
  if (compressed_count > 0)
    ev.push_back(format_text(
        "{} sector(s) were stored as one repeated byte rather than literally, which is an encoding of the artifact and "
        "not of the recording",
        compressed_count));
  if (deleted_count > 0)
    ev.push_back(format_text(
        "{} sector(s) were recorded behind a deleted-data address mark; their bytes are served as the artifact holds "
        "them",
        deleted_count));
  if (error_count > 0)
    ev.push_back(format_text(
        "{} sector(s) were recovered with a reported data error; their bytes are served as the artifact holds them",
        error_count));
  if (lost_count > 0)
    ev.push_back(format_text(
        "{} sector(s) were never recovered and the artifact says so; their extents hold nothing, and a read touching "
        "one is refused rather than answered with zeroes",
        lost_count));
  return out;
}

}  // namespace kolvatine
