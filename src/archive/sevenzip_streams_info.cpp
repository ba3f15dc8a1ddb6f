/*
 * Parses a 7z streams info from pack info, unpack info and substreams info sections, each filling
 * a shared State that later sections read, and at the closing 0x00 turns that state into folders
 * and member streams. Pack info gives where packed bytes start and how long each stream is, unpack
 * info gives one coder and one output size per folder, and substreams info gives how each folder's
 * output splits into members and which CRCs they carry. Sections are read in header order, so a
 * substreams info sees only the folders declared before it. The finishing step checks the counts
 * against the folders and the byte ranges against the file.
 */
#include "archive/sevenzip_streams_info.hpp"

#include "archive/sevenzip_refusal.hpp"
#include "common/checked.hpp"
#include "common/format_text.hpp"

namespace kolvatine {

namespace {

constexpr std::uint64_t kEnd = 0x00;
constexpr std::uint64_t kPackInfo = 0x06;
constexpr std::uint64_t kUnpackInfo = 0x07;
constexpr std::uint64_t kSubstreamsInfo = 0x08;
constexpr std::uint64_t kSize = 0x09;
constexpr std::uint64_t kCrc = 0x0A;
constexpr std::uint64_t kFolder = 0x0B;
constexpr std::uint64_t kCodersUnpackSize = 0x0C;
constexpr std::uint64_t kNumUnpackStream = 0x0D;

// Pack positions are counted from the end of the 32-byte signature header; adding it makes them
// absolute file offsets.
constexpr std::uint64_t kSignatureHeaderSize = 32;

// Fields of a coder's attribute byte: the low four bits give the id length, and the next two flag
// an input/output count pair and a property blob; a byte above 0x3F is refused.
constexpr std::uint8_t kAttributeIdLength = 0x0F;
constexpr std::uint8_t kAttributeComplex = 0x10;
constexpr std::uint8_t kAttributeProperties = 0x20;
constexpr std::uint8_t kAttributeMax = 0x3F;

// What a substreams info declared. Member digests are not built here: the member loop takes
// them one by one as it makes members, so a long declared member count costs nothing until
// members with sizes back it.
struct Substreams {
  std::vector<std::uint64_t> counts;  // one per folder with an unpacked size at the time
  std::vector<std::uint64_t> sizes;
  bool sizes_declared = false;
  DigestList digests;
  // Per folder: the folder CRC that stands for its only member's digest, as known when the
  // substreams info closed.
  std::vector<std::optional<std::uint32_t>> folder_digests;
};

// Gives none when the list is shorter than i, as it is when no CRC property was read.
std::optional<std::uint32_t> digest_at(const std::vector<std::optional<std::uint32_t>>& digests, std::size_t i) {
  return i < digests.size() ? digests[i] : std::nullopt;
}

struct State {
  std::uint64_t pack_position = 0;
  std::vector<std::uint64_t> pack_sizes;
  std::vector<CoderRecord> coders;
  std::vector<std::uint64_t> unpack_sizes;
  std::vector<std::optional<std::uint32_t>> folder_crcs;
  std::optional<Substreams> substreams;
};

// Reads the pack position and stream count, then properties until 0x00. Only the size list is
// kept, and it must hold exactly the declared count, so a pack info with streams but no size
// property is refused.
Status parse_pack_info(HeaderCursor& cursor, State& state) {
  state.pack_position = KV_TRY(cursor.read_number());
  const std::uint64_t n = KV_TRY(cursor.read_count());
  for (;;) {
    const std::uint64_t id = KV_TRY(cursor.read_number());
    if (id == kEnd) break;
    if (id == kSize) {
      std::vector<std::uint64_t> sizes;
      for (std::uint64_t i = 0; i < n; ++i) sizes.push_back(KV_TRY(cursor.read_number()));
      state.pack_sizes = std::move(sizes);
    } else if (id == kCrc) {
      KV_CHECK(cursor.read_digests(n));  // pack-stream digests are not checked
    } else {
      return sevenzip_refusal("pack info names unknown property " + hex_id(id));
    }
  }
  if (state.pack_sizes.size() != n) return sevenzip_refusal("pack info declares no sizes");
  return {};
}

// The unpack size and CRC lists take their length from the folder count parsed so far, so they
// must follow the folder list to be read against it.
Status parse_unpack_info(HeaderCursor& cursor, State& state) {
  for (;;) {
    const std::uint64_t id = KV_TRY(cursor.read_number());
    if (id == kEnd) return {};
    if (id == kFolder) {
      const std::uint64_t n = KV_TRY(cursor.read_count());
      const std::uint8_t external = KV_TRY(cursor.read_byte());
      if (external != 0) return sevenzip_unsupported("folders held in an external stream");
      std::vector<CoderRecord> coders;
      for (std::uint64_t i = 0; i < n; ++i) coders.push_back(KV_TRY(parse_coder(cursor)));
      state.coders = std::move(coders);
    } else if (id == kCodersUnpackSize) {
      std::vector<std::uint64_t> sizes;
      for (std::size_t i = 0; i < state.coders.size(); ++i) sizes.push_back(KV_TRY(cursor.read_number()));
      state.unpack_sizes = std::move(sizes);
    } else if (id == kCrc) {
      state.folder_crcs = KV_TRY(cursor.read_digests(state.coders.size())).expand();
    } else {
      return sevenzip_refusal("unpack info names unknown property " + hex_id(id));
    }
  }
}

// Each folder starts with one member. A count property replaces that, and a size property lists
// every size but the last for each folder, the last being what remains of the folder's output. For
// a 100-byte folder split three ways with sizes 30 and 50, the third member gets 20. Sizes summing
// past 100, or wrapping, are refused.
Status parse_substreams_info(HeaderCursor& cursor, State& state) {
  Substreams sub;
  sub.counts.assign(state.unpack_sizes.size(), 1);
  for (;;) {
    const std::uint64_t id = KV_TRY(cursor.read_number());
    if (id == kEnd) break;
    if (id == kNumUnpackStream) {
      for (std::uint64_t& count : sub.counts) count = KV_TRY(cursor.read_count());
    } else if (id == kSize) {
      sub.sizes.clear();
      for (std::size_t f = 0; f < sub.counts.size(); ++f) {
        const std::uint64_t n = sub.counts[f];
        if (n == 0) continue;
        std::uint64_t sum = 0;
        bool wrapped = false;
        // A wrap is only noted here, so the folder's remaining sizes are still read before the
        // refusal.
        for (std::uint64_t i = 0; i + 1 < n; ++i) {
          const std::uint64_t size = KV_TRY(cursor.read_number());
          const std::optional<std::uint64_t> next = checked_add(sum, size);
          wrapped = wrapped || !next;
          sum = next.value_or(sum);
          sub.sizes.push_back(size);
        }
        if (wrapped || sum > state.unpack_sizes[f]) return sevenzip_refusal("member sizes exceed their folder's output");
        sub.sizes.push_back(state.unpack_sizes[f] - sum);
      }
      sub.sizes_declared = true;
    } else if (id == kCrc) {
      std::uint64_t expected = 0;
      for (std::size_t f = 0; f < sub.counts.size(); ++f) {
        // A one-member folder with a known folder CRC needs no member digest, since that CRC
        // covers the member's whole output; every other member expects one.
        const bool folder_gives = sub.counts[f] == 1 && digest_at(state.folder_crcs, f).has_value();
        // Each count is bounded by the header, and so is the number of folders: no wrap.
        expected += folder_gives ? 0 : sub.counts[f];
      }
      sub.digests = KV_TRY(cursor.read_digests(expected));
    } else {
      return sevenzip_refusal("substreams info names unknown property " + hex_id(id));
    }
  }
  // Without a size property a folder can only stay whole. A count of one gets the folder's full
  // output, zero gets nothing, and more than one is refused because the split is unknown.
  if (!sub.sizes_declared) {
    sub.sizes.clear();
    for (std::size_t f = 0; f < sub.counts.size(); ++f) {
      if (sub.counts[f] > 1) return sevenzip_refusal("a folder splits into members of no declared size");
      if (sub.counts[f] == 1) sub.sizes.push_back(state.unpack_sizes[f]);
    }
  }
  sub.folder_digests.resize(sub.counts.size());
  for (std::size_t f = 0; f < sub.counts.size(); ++f)
    if (sub.counts[f] == 1) sub.folder_digests[f] = digest_at(state.folder_crcs, f);
  state.substreams = std::move(sub);
  return {};
}

// Folder f pairs coder f with pack stream f, so these per-folder lists must agree in length before
// any is indexed. Missing folder CRCs become none for each folder.
Result<StreamsInfo> finish(State& state, std::uint64_t archive_size) {
  if (state.unpack_sizes.size() != state.coders.size())
    return sevenzip_refusal("a folder declares no unpacked size");
  if (state.coders.size() != state.pack_sizes.size())
    return sevenzip_unsupported(format_text("{} folders over {} packed streams (one stream per folder is the claim)",
                                            state.coders.size(), state.pack_sizes.size()));
  if (state.folder_crcs.size() != state.coders.size()) state.folder_crcs.assign(state.coders.size(), std::nullopt);

  const std::optional<std::uint64_t> first = checked_add(state.pack_position, kSignatureHeaderSize);
  if (!first) return sevenzip_refusal("packed streams start outside the file");

  StreamsInfo info;
  info.folders.reserve(state.coders.size());
  // Packed streams lie back to back. With a pack position of 0 and sizes 10 and 20, folder 0 spans
  // 32 to 42 and folder 1 spans 42 to 62, and each end must stay within the archive.
  std::uint64_t start = *first;
  for (std::size_t f = 0; f < state.coders.size(); ++f) {
    const std::optional<std::uint64_t> end = checked_add(start, state.pack_sizes[f]);
    if (!end || *end > archive_size) return sevenzip_refusal("a packed stream reaches past the end of the file");
    info.folders.push_back(SevenZipFolder{std::move(state.coders[f].coder_id), std::move(state.coders[f].properties),
                                          state.folder_crcs[f], state.unpack_sizes[f], start, state.pack_sizes[f]});
    start = *end;
  }

  // Without a substreams info, each folder becomes a single member covering its whole output and
  // carrying the folder CRC, if it has one.
  if (!state.substreams) {
    info.streams.reserve(info.folders.size());
    for (std::size_t f = 0; f < info.folders.size(); ++f) {
      const SevenZipFolder& folder = info.folders[f];
      const std::optional<std::uint32_t> crc = folder.unpack_crc;
      info.streams.push_back(SevenZipMember{crc ? SevenZipMemberKind::StreamWithCrc : SevenZipMemberKind::Stream,
                                            crc.value_or(0), f, 0, folder.unpack_size});
    }
    return info;
  }

  const Substreams& sub = *state.substreams;
  if (sub.counts.size() != info.folders.size()) return sevenzip_refusal("member counts do not match the folders declared");
  DigestList::Reader digests(sub.digests);
  std::size_t m = 0;
  // Members are laid out in each folder from offset 0 by size, with m walking the flat size list
  // across folders. A folder with a captured folder digest uses it; otherwise the next digest is
  // drawn from the substreams list.
  for (std::size_t f = 0; f < info.folders.size(); ++f) {
    std::uint64_t offset = 0;
    for (std::uint64_t i = 0; i < sub.counts[f]; ++i, ++m) {
      if (m >= sub.sizes.size()) return sevenzip_refusal("a member declares no size");
      const std::uint64_t size = sub.sizes[m];
      const std::optional<std::uint64_t> end = checked_add(offset, size);
      if (!end || *end > info.folders[f].unpack_size)
        return sevenzip_refusal("a member reaches past its folder's output");
      const std::optional<std::uint32_t> crc = sub.folder_digests[f] ? sub.folder_digests[f] : digests.next();
      info.streams.push_back(
          SevenZipMember{crc ? SevenZipMemberKind::StreamWithCrc : SevenZipMemberKind::Stream, crc.value_or(0), f,
                         offset, size});
      offset = *end;
    }
  }
  return info;
}

}  // namespace

// Accepts only a single coder per folder, keeping its id of up to 15 bytes and an optional
// property blob; a complex coder must still have exactly one input and one output.
Result<CoderRecord> parse_coder(HeaderCursor& cursor) {
  const std::uint64_t coders = KV_TRY(cursor.read_number());
  if (coders != 1)
    return sevenzip_unsupported(format_text("a folder chaining {} coders (filters are outside the claim)", coders));
  const std::uint8_t attributes = KV_TRY(cursor.read_byte());
  if (attributes > kAttributeMax) return sevenzip_unsupported("a coder declaring reserved attributes");
  CoderRecord record;
  record.coder_id = KV_TRY(cursor.read_bytes(attributes & kAttributeIdLength));
  if ((attributes & kAttributeComplex) != 0) {
    const std::uint64_t inputs = KV_TRY(cursor.read_number());
    const std::uint64_t outputs = KV_TRY(cursor.read_number());
    if (inputs != 1 || outputs != 1)
      return sevenzip_unsupported(format_text("a coder with {} inputs and {} outputs", inputs, outputs));
  }
  if ((attributes & kAttributeProperties) != 0) {
    const std::uint64_t size = KV_TRY(cursor.read_count());
    record.properties = KV_TRY(cursor.read_bytes(size));
  }
  return record;
}

// Dispatches sections until 0x00; a repeated section overwrites the state fields it sets.
Result<StreamsInfo> parse_streams_info(HeaderCursor& cursor, std::uint64_t archive_size) {
  State state;
  for (;;) {
    const std::uint64_t id = KV_TRY(cursor.read_number());
    switch (id) {
      case kEnd:
        return finish(state, archive_size);
      case kPackInfo:
        KV_CHECK(parse_pack_info(cursor, state));
        break;
      case kUnpackInfo:
        KV_CHECK(parse_unpack_info(cursor, state));
        break;
      case kSubstreamsInfo:
        KV_CHECK(parse_substreams_info(cursor, state));
        break;
      default:
        return sevenzip_refusal("streams info names unknown section " + hex_id(id));
    }
  }
}

}  // namespace kolvatine
