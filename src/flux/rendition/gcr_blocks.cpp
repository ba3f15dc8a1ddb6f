#include "flux/rendition/gcr_blocks.hpp"

#include <algorithm>

#include "flux/c1541/drive_reach.hpp"
#include "flux/c1541/group_code.hpp"
#include "flux/c1541/sector_recognition.hpp"

namespace kolvatine {

namespace {

constexpr std::uint64_t kHeaderCodes = 2 * C1541_HEADER_BLOCK_BYTES;
constexpr std::uint64_t kDataCodes = 2 * C1541_DATA_BLOCK_BYTES;

bool track_bit(std::span<const std::uint8_t> track, std::uint64_t position) {
  return (track[position / 8] >> (7 - position % 8) & 1) != 0;
}

// Decodes `count` group codes from `start` into bytes, an invalid code reading as nibble 0.
// Answers whether any code was invalid.
bool decode_codes(std::span<const std::uint8_t> track, std::uint64_t bits, std::uint64_t start, std::uint64_t count,
                  std::span<std::uint8_t> out) {
  bool symbol_error = false;
  std::uint64_t position = start;
  for (std::uint64_t k = 0; k < count; ++k, position = (position + C1541_GCR_SYMBOL_BITS) % bits) {
    std::uint8_t value = C1541_GCR_INVERSE[read_gcr_quintet(track, bits, position)];
    if (value == 0xFF) {
      symbol_error = true;
      value = 0;
    }
    out[k / 2] = static_cast<std::uint8_t>(k % 2 == 0 ? value << 4 : out[k / 2] | value);
  }
  return symbol_error;
}

// The byte whose two codes start at `start`, when both codes are valid.
std::optional<std::uint8_t> opener_at(std::span<const std::uint8_t> track, std::uint64_t bits, std::uint64_t start) {
  const std::uint8_t high = C1541_GCR_INVERSE[read_gcr_quintet(track, bits, start)];
  const std::uint8_t low = C1541_GCR_INVERSE[read_gcr_quintet(track, bits, (start + C1541_GCR_SYMBOL_BITS) % bits)];
  if (high == 0xFF || low == 0xFF) return std::nullopt;
  return static_cast<std::uint8_t>(high << 4 | low);
}

// The first bit after every run of at least ten one bits, the run that straddles the track's end
// included, each once, in the order a scan of two turns from bit 0 meets them.
std::vector<std::uint64_t> block_starts(std::span<const std::uint8_t> track, std::uint64_t bits) {
  std::vector<std::uint64_t> starts;
  // One flag per bit position: a sync found on both turns is kept once, in linear time.
  std::vector<bool> recorded(bits, false);
  std::uint64_t ones = 0;
  for (std::uint64_t j = 0; j < 2 * bits; ++j) {
    const std::uint64_t position = j % bits;
    if (track_bit(track, position)) {
      ++ones;
      continue;
    }
    if (ones >= C1541_LANDMARK_BITS && !recorded[position]) {
      recorded[position] = true;
      starts.push_back(position);
    }
    ones = 0;
  }
  return starts;
}

// Where the sync that ends just before `start` begins: the bit at `start` is a zero, so the walk
// back over its ones ends before it comes round.
std::uint64_t sync_start(std::span<const std::uint8_t> track, std::uint64_t bits, std::uint64_t start) {
  std::uint64_t sync = start;
  while (track_bit(track, (sync + bits - 1) % bits)) sync = (sync + bits - 1) % bits;
  return sync;
}

}  // namespace

bool GcrSector::good() const {
  return data.has_value() && header.stated_checksum == header.computed_checksum && !header.symbol_error &&
         !data->symbol_error && data->stated_checksum == data->computed_checksum;
}

std::uint8_t read_gcr_quintet(std::span<const std::uint8_t> track, std::uint64_t bits, std::uint64_t position) {
  std::uint8_t value = 0;
  for (std::uint64_t k = 0; k < C1541_GCR_SYMBOL_BITS; ++k) {
    value = static_cast<std::uint8_t>(value << 1 | (track_bit(track, (position + k) % bits) ? 1 : 0));
  }
  return value;
}

GcrBlocks find_gcr_blocks(std::span<const std::uint8_t> track, std::uint64_t bits) {
  GcrBlocks blocks;
  for (const std::uint64_t start : block_starts(track, bits)) {
    const std::optional<std::uint8_t> opener = opener_at(track, bits, start);
    if (opener == C1541_HEADER_OPENER) {
      std::array<std::uint8_t, C1541_HEADER_BLOCK_BYTES> bytes{};
      GcrHeader header;
      header.start = start;
      header.symbol_error = decode_codes(track, bits, start, kHeaderCodes, bytes);
      header.stated_checksum = bytes[1];
      header.sector = bytes[2];
      header.track = bytes[3];
      header.id = {bytes[4], bytes[5]};
      header.computed_checksum = static_cast<std::uint8_t>(bytes[2] ^ bytes[3] ^ bytes[4] ^ bytes[5]);
      blocks.headers.push_back(header);
    } else if (opener == C1541_DATA_OPENER) {
      std::array<std::uint8_t, C1541_DATA_BLOCK_BYTES> bytes{};
      GcrData& data = blocks.data.emplace_back();
      data.start = start;
      data.sync = sync_start(track, bits, start);
      data.symbol_error = decode_codes(track, bits, start, kDataCodes, bytes);
      std::copy_n(bytes.begin() + 1, data.data.size(), data.data.begin());
      data.stated_checksum = bytes[257];
      std::uint8_t sum = 0;
      for (const std::uint8_t byte : data.data) sum ^= byte;
      data.computed_checksum = sum;
    }
  }
  return blocks;
}

std::vector<GcrBlockExtent> find_gcr_block_extents(std::span<const std::uint8_t> track, std::uint64_t bits) {
  std::vector<GcrBlockExtent> extents;
  for (const std::uint64_t start : block_starts(track, bits)) {
    const std::optional<std::uint8_t> opener = opener_at(track, bits, start);
    if (opener != C1541_HEADER_OPENER && opener != C1541_DATA_OPENER) continue;
    const std::uint64_t sync = sync_start(track, bits, start);
    const bool header = opener == C1541_HEADER_OPENER;
    const std::uint64_t block_bits = C1541_GCR_SYMBOL_BITS * (header ? kHeaderCodes : kDataCodes);
    extents.push_back({sync, (start + bits - sync) % bits + block_bits, header});
  }
  return extents;
}

std::vector<GcrSector> pair_gcr_blocks(const GcrBlocks& blocks, std::uint64_t bits) {
  // Starts are distinct positions, so forward distances never tie.
  auto ascending_starts = [](const auto& list) {
    std::vector<std::uint64_t> starts;
    starts.reserve(list.size());
    for (const auto& block : list) starts.push_back(block.start);
    std::sort(starts.begin(), starts.end());
    return starts;
  };
  const std::vector<std::uint64_t> header_starts = ascending_starts(blocks.headers);
  std::vector<std::size_t> data_order(blocks.data.size());
  for (std::size_t i = 0; i < data_order.size(); ++i) data_order[i] = i;
  std::sort(data_order.begin(), data_order.end(),
            [&](std::size_t a, std::size_t b) { return blocks.data[a].start < blocks.data[b].start; });

  // How far `to` lies after `from` going round the track; the two are never equal.
  auto forward = [bits](std::uint64_t from, std::uint64_t to) { return to > from ? to - from : to + bits - from; };

  std::vector<GcrSector> sectors;
  sectors.reserve(blocks.headers.size());
  for (const GcrHeader& header : blocks.headers) {
    GcrSector sector{header, std::nullopt};
    std::uint64_t next_header = bits;
    if (header_starts.size() > 1) {
      auto it = std::upper_bound(header_starts.begin(), header_starts.end(), header.start);
      next_header = forward(header.start, it == header_starts.end() ? header_starts.front() : *it);
    }
    if (!data_order.empty()) {
      auto it = std::upper_bound(data_order.begin(), data_order.end(), header.start,
                                 [&](std::uint64_t start, std::size_t i) { return start < blocks.data[i].start; });
      const std::size_t nearest = it == data_order.end() ? data_order.front() : *it;
      const GcrData& data = blocks.data[nearest];
      if (forward(header.start, data.start) < next_header &&
          c1541_data_within_reach(forward(header.start, data.sync))) {
        sector.data = data;
      }
    }
    sectors.push_back(std::move(sector));
  }
  return sectors;
}

std::vector<GcrSector> decode_gcr_block(std::span<const std::uint8_t> track, std::uint64_t bits) {
  return pair_gcr_blocks(find_gcr_blocks(track, bits), bits);
}

}  // namespace kolvatine
