// What reading a FAT volume afresh finds, kept between calls so that a lookup or a placement in
// a directory of n entries does not rescan it: the recognised volume, its label, and an index of
// each directory read so far (name -> slot, free slots, end marker).
//
// The memo is only as good as what it has seen. Its owner stamps it with the medium's write
// generation and throws it away as soon as the medium's generation differs, so any write it
// did not see (another vantage, a rollback, a commit) makes the next call read the device
// afresh. Writes made through the volume's own device are shown to it (observe_write) and
// patch the index in place; a write it cannot follow (the boot record, a directory's FAT
// entries) drops what it would stale.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "filesystem/fat.hpp"

namespace kolvatine {

// One directory as a listing reads it, slot by slot.
class FatDirectoryIndex {
 public:
  // Slots in listing order with their device offsets; `chain` is empty for the root region.
  FatDirectoryIndex(std::vector<FatSlot> slots, std::vector<std::uint32_t> chain);

  // The record a listing would answer for `component`: the first slot before the end marker
  // whose decoded name equals it without ASCII case.
  std::optional<FatDirRecord> find(std::string_view component) const;
  // Every record a listing answers, in order.
  std::vector<FatDirRecord> records() const;
  // The slot a new entry takes (the first erased slot or the end marker), as a scan finds it.
  std::optional<FatFreeSlot> free_slot() const;
  const std::vector<std::uint32_t>& chain() const { return chain_; }
  std::size_t size() const { return slots_.size(); }
  std::uint64_t offset_of(std::size_t index) const { return slots_[index].offset; }
  // Replaces the bytes of slot `index` from `at` (within the slot) with `bytes`.
  void patch(std::size_t index, std::size_t at, std::span<const std::uint8_t> bytes);

 private:
  // Enters slot `index` into the lookups (or takes it out) as its bytes now stand.
  void account(std::uint32_t index, bool present);

  std::vector<FatSlot> slots_;
  std::vector<std::uint32_t> chain_;
  // ASCII-uppercased decoded name -> the slots holding a record of that name, ascending.
  std::unordered_map<std::string, std::vector<std::uint32_t>> by_name_;
  std::set<std::uint32_t> erased_;  // first byte 0xE5
  std::set<std::uint32_t> zeroed_;  // first byte 0x00; the first of them ends the listing
};

class FatMemo {
 public:
  // `bounds` are whatever else decides what the volume's device reads (its extent, the length
  // of what holds it); the memo answers only while they stay the same.
  FatMemo(FatVolume volume, VolumeLabel label, std::pair<std::uint64_t, std::uint64_t> bounds, std::uint64_t generation)
      : volume_(std::move(volume)), label_(std::move(label)), bounds_(bounds), generation_(generation) {}

  // Whether the memo still answers for the device within `bounds` at `generation`.
  bool answers_for(std::pair<std::uint64_t, std::uint64_t> bounds, std::uint64_t generation) const {
    return valid_ && bounds == bounds_ && generation == generation_;
  }
  void stamp(std::uint64_t generation) { generation_ = generation; }
  void invalidate() { valid_ = false; }

  const FatVolume& volume() const { return volume_; }
  // None once a write to the root region may have changed it.
  const std::optional<VolumeLabel>& label() const { return label_; }
  void set_label(VolumeLabel label) { label_ = std::move(label); }

  // No cluster below this one is free: a free-cluster scan may start here.
  std::uint64_t free_hint() const { return free_hint_; }
  void set_free_hint(std::uint64_t cluster) { free_hint_ = cluster; }

  // The index of a directory (0 = the root region), read through `device` when not held.
  Result<FatDirectoryIndex*> directory(Device& device, std::uint64_t first_cluster);
  // A write of `data` at `offset` of the volume's device has been made.
  void observe_write(std::uint64_t offset, std::span<const std::uint8_t> data);

 private:
  void drop_directory(std::uint64_t first_cluster);
  void observe_fat(std::uint64_t from, std::uint64_t to);

  FatVolume volume_;
  std::optional<VolumeLabel> label_;
  std::pair<std::uint64_t, std::uint64_t> bounds_;
  std::uint64_t generation_;
  bool valid_ = true;
  std::uint64_t free_hint_ = 2;
  std::map<std::uint64_t, std::unique_ptr<FatDirectoryIndex>> directories_;
  struct Region {
    std::uint64_t end = 0;
    std::uint64_t directory = 0;
    std::size_t first_slot = 0;
  };
  // Device byte ranges of the indexed directories, by start.
  std::map<std::uint64_t, Region> regions_;
  // Clusters of the indexed subdirectories' chains -> the directory.
  std::map<std::uint32_t, std::uint64_t> chain_clusters_;
};

}  // namespace kolvatine
