#include "filesystem/fat_write_clusters.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace kolvatine {

namespace {

// Zeros are written from one buffer of at most this many bytes.
constexpr std::uint64_t kZeroBufferBytes = 1024 * 1024;

// Calls f(first index, count) for each run of consecutive clusters in chain[begin, end).
template <class F>
Status for_each_run(std::span<const std::uint32_t> chain, std::size_t begin, std::size_t end, F&& f) {
  std::size_t i = begin;
  while (i < end) {
    std::size_t j = i + 1;
    while (j < end && chain[j] == chain[j - 1] + 1) ++j;
    KV_CHECK(f(i, j - i));
    i = j;
  }
  return {};
}

Status write_zeros(Device& d, std::uint64_t at, std::uint64_t length) {
  static const std::vector<std::uint8_t> zeros(kZeroBufferBytes, 0);
  while (length) {
    const std::uint64_t take = std::min<std::uint64_t>(length, zeros.size());
    KV_CHECK(d.write_at(at, std::span<const std::uint8_t>(zeros.data(), take)));
    at += take;
    length -= take;
  }
  return {};
}

// Applies `write(device offset, piece offset, length)` to the part of [from, to) of the file
// that each run of consecutive clusters holds.
template <class F>
Status for_each_piece(const FatVolume& v, std::span<const std::uint32_t> chain, std::uint64_t from, std::uint64_t to,
                      F&& write) {
  if (from >= to) return {};
  const std::size_t first = from / v.cluster_bytes;
  const std::size_t last = (to - 1) / v.cluster_bytes;
  // Callers check their spans against the chain; this keeps a slip from indexing past it.
  if (last >= chain.size())
    return fail(fat_error(ErrorCategory::InvalidImage, "a write reaches past the clusters of its chain"));
  return for_each_run(chain, first, last + 1, [&](std::size_t index, std::size_t count) -> Status {
    const std::uint64_t run_start = index * v.cluster_bytes;
    const std::uint64_t piece_from = std::max(from, run_start);
    const std::uint64_t piece_to = std::min(to, run_start + count * v.cluster_bytes);
    return write(fat_cluster_offset(v, chain[index]) + (piece_from - run_start), piece_from, piece_to - piece_from);
  });
}

}  // namespace

Status fat_require_clusters_on_device(const FatVolume& v, Device& d, std::span<const std::uint32_t> clusters) {
  if (clusters.empty()) return {};
  const std::uint32_t highest = *std::max_element(clusters.begin(), clusters.end());
  // Cluster offsets of the volume were checked against 2^64 when it was parsed.
  const std::uint64_t end = fat_cluster_offset(v, highest) + v.cluster_bytes;
  std::array<std::uint8_t, 1> probe{};
  return d.read_at(end - 1, probe);
}

Status fat_write_zero_clusters(const FatVolume& v, Device& d, std::span<const std::uint32_t> clusters) {
  return for_each_run(clusters, 0, clusters.size(), [&](std::size_t index, std::size_t count) -> Status {
    return write_zeros(d, fat_cluster_offset(v, clusters[index]), count * v.cluster_bytes);
  });
}

Status fat_write_cluster_contents(const FatVolume& v, Device& d, std::span<const std::uint32_t> clusters,
                                  std::span<const std::uint8_t> contents) {
  const std::uint64_t capacity = clusters.size() * v.cluster_bytes;
  // The contents proper, then the zeros that fill the last cluster.
  KV_CHECK(fat_write_chain_span(v, d, clusters, 0, contents));
  if (capacity > contents.size()) {
    KV_CHECK(fat_zero_chain_span(v, d, clusters, contents.size(), capacity));
  }
  return {};
}

Status fat_write_chain_span(const FatVolume& v, Device& d, std::span<const std::uint32_t> chain, std::uint64_t offset,
                            std::span<const std::uint8_t> data) {
  return for_each_piece(v, chain, offset, offset + data.size(),
                        [&](std::uint64_t at, std::uint64_t from, std::uint64_t length) -> Status {
                          return d.write_at(at, data.subspan(from - offset, length));
                        });
}

Status fat_zero_chain_span(const FatVolume& v, Device& d, std::span<const std::uint32_t> chain, std::uint64_t from,
                           std::uint64_t to) {
  return for_each_piece(v, chain, from, to,
                        [&](std::uint64_t at, std::uint64_t, std::uint64_t length) { return write_zeros(d, at, length); });
}

}  // namespace kolvatine
