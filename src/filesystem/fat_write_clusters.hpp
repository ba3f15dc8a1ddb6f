// Cluster contents of a FAT12 or FAT16 volume being written: whole clusters of data or zeros,
// written in runs of consecutive clusters.
#pragma once

#include <cstdint>
#include <span>

#include "filesystem/fat.hpp"
#include "io/device.hpp"
#include "common/error.hpp"

namespace kolvatine {

// Refuses, with the device's own refusal, when any of the clusters reaches past the device's
// end. A write-back cache accepts writes anywhere and drops what lies past the end when it is
// committed, so every cluster an operation will write is tried here before its first write.
Status fat_require_clusters_on_device(const FatVolume& volume, Device& device,
                                      std::span<const std::uint32_t> clusters);

// Writes each cluster whole with zeros.
Status fat_write_zero_clusters(const FatVolume& volume, Device& device, std::span<const std::uint32_t> clusters);

// Writes `contents` across the clusters in order, each cluster whole: its piece of the contents
// followed by zeros to its end. The clusters must hold the contents.
Status fat_write_cluster_contents(const FatVolume& volume, Device& device, std::span<const std::uint32_t> clusters,
                                  std::span<const std::uint8_t> contents);

// Writes `data` at byte `offset` of the file whose chain is `chain`; the span must lie inside
// the chain. Each run of consecutive clusters takes one write.
Status fat_write_chain_span(const FatVolume& volume, Device& device, std::span<const std::uint32_t> chain,
                            std::uint64_t offset, std::span<const std::uint8_t> data);

// Writes zeros over bytes [from, to) of the file whose chain is `chain`; the span must lie
// inside the chain.
Status fat_zero_chain_span(const FatVolume& volume, Device& device, std::span<const std::uint32_t> chain,
                           std::uint64_t from, std::uint64_t to);

}  // namespace kolvatine
