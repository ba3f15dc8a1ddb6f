// Finds a finished backing's sections by key through its footer, directory and index, checks
// each against its CRC-32, and keeps the recently used ones resident under a byte budget.
// It locks nothing: its layer calls it under the layer's own lock.
#pragma once

#include <array>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/checked.hpp"
#include "common/crc32.hpp"
#include "common/error.hpp"
#include "common/format_text.hpp"
#include "flux/store/index_footer.hpp"
#include "flux/store/layer_backing.hpp"
#include "flux/store/section_index.hpp"
#include "flux/store/section_keys.hpp"

namespace kolvatine {

template <SectionKey Key>
class SectionReader {
 public:
  // `known` names the namespaces the key decoder may place (static texts; the list is copied).
  // `budget` bounds the resident bytes; a section larger than it is still served, alone.
  SectionReader(std::unique_ptr<BackingSource> source, std::uint64_t backing_length, KnownNamespaces known,
                std::uint64_t budget)
      : source_(std::move(source)), backing_length_(backing_length), known_(known.begin(), known.end()),
        budget_(budget) {}

  // The section's bytes. The view lives in the resident set: it is valid until the next
  // read_section on this reader, which may evict it, so callers decode or copy before they let
  // go of the layer's lock. A refusal or read failure leaves the resident set as it was.
  Result<std::span<const std::uint8_t>> read_section(const Key& key) {
    if (auto found = resident_.find(key); found != resident_.end()) {
      recency_.splice(recency_.end(), recency_, found->second.recency);
      return std::span<const std::uint8_t>(found->second.bytes);
    }
    return make_resident(key, KV_TRY(locate(key)));
  }

  // The sections under key_at(0) .. key_at(count - 1), in order, each handed to
  // visit(i, bytes) while it is resident (the view lives as read_section's does). It answers
  // what read_section of each key in turn would, the same resident set and the same refusal at
  // the same key; but sections one index chunk lists one after another, back to back in the
  // backing, are found with one lookup and read with one read.
  template <class KeyAt, class Visit>
  Status read_run(std::uint64_t count, KeyAt key_at, Visit visit) {
    std::vector<Located> run;
    bool alone = false;
    for (std::uint64_t i = 0; i < count;) {
      run.clear();
      if (!alone && !resident_.contains(key_at(i))) locate_run(i, count, key_at, run);
      if (run.size() < 2) {
        visit(i, KV_TRY(read_section(key_at(i))));
        ++i;
        alone = false;
        continue;
      }
      const std::uint64_t first = run.front().offset;
      const std::uint64_t length = run.back().offset + run.back().length - first;
      const auto bytes = read_backing_range(*source_, backing_length_, key_at(i).format_name(), first, length);
      // A run that cannot be read, or a section that does not check, is read again section by
      // section, so that what went wrong is answered at the section it concerns.
      if (!bytes) {
        alone = true;
        continue;
      }
      for (const Located& section : run) {
        const auto payload = std::span<const std::uint8_t>(*bytes).subspan(section.offset - first, section.length);
        if (crc32(payload) != section.check) {
          alone = true;
          break;
        }
        visit(i, make_resident(key_at(i), std::vector<std::uint8_t>(payload.begin(), payload.end())));
        ++i;
      }
    }
    return {};
  }

  std::uint64_t backing_length() const { return backing_length_; }
  std::uint64_t budget() const { return budget_; }
  // Bytes of the backing held in memory now.
  std::uint64_t resident_bytes() const { return total_; }
  std::size_t resident_sections() const { return resident_.size(); }
  bool is_resident(const Key& key) const { return resident_.contains(key); }

 private:
  struct Resident;
  using ResidentMap = std::map<Key, Resident>;
  struct Resident {
    std::vector<std::uint8_t> bytes;
    // This section's place in recency_, least recently used first.
    typename std::list<typename ResidentMap::iterator>::iterator recency;
  };

  // Where the index places one section.
  struct Located {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::uint32_t check = 0;
  };

  std::span<const std::uint8_t> make_resident(const Key& key, std::vector<std::uint8_t> bytes) {
    while (!resident_.empty() && budget_ < total_ + bytes.size()) {
      const auto victim = recency_.front();
      total_ -= victim->second.bytes.size();
      recency_.pop_front();
      resident_.erase(victim);
    }
    total_ += bytes.size();
    const auto inserted = resident_.emplace(key, Resident{std::move(bytes), {}}).first;
    inserted->second.recency = recency_.insert(recency_.end(), inserted);
    return std::span<const std::uint8_t>(inserted->second.bytes);
  }

  // The run of sections from key_at(i) on that one index chunk lists one after another, none
  // resident, each back to back with the one before inside the backing. Anything out of the
  // ordinary ends the run where it is, and an index that cannot be read gives no run at all:
  // read_section then meets it and refuses it in its own words.
  template <class KeyAt>
  void locate_run(std::uint64_t i, std::uint64_t count, KeyAt key_at, std::vector<Located>& run) const {
    const Key key = key_at(i);
    const std::string_view format = key.format_name();
    const auto directory = read_directory(key);
    if (!directory) return;
    std::size_t at = 0;
    const auto chunks = take(format, *directory, at);
    if (!chunks) return;
    std::optional<KeyedRecord<Key, 2>> chosen;
    for (std::uint64_t c = 0; c < *chunks; ++c) {
      auto entry = read_keyed_record<Key, 2>(format, *directory, at, known_);
      if (!entry) return;
      if (key < entry->value.key) break;
      at += entry->length;
      chosen = std::move(entry->value);
    }
    if (!chosen) return;
    const auto chunk = read_backing_range(*source_, backing_length_, format, chosen->values[0], chosen->values[1]);
    if (!chunk) return;
    at = 0;
    const auto sections = take(format, *chunk, at);
    if (!sections) return;
    for (std::uint64_t s = 0; s < *sections && i < count; ++s) {
      const auto entry = read_keyed_record<Key, 3>(format, *chunk, at, known_);
      if (!entry) return;
      at += entry->length;
      if (run.empty() && !(entry->value.key == key)) continue;
      const auto [offset, length, check] = entry->value.values;
      if (!(entry->value.key == key_at(i)) || resident_.contains(entry->value.key) || check > 0xFFFFFFFFu ||
          !span_within(offset, length, backing_length_) ||
          (!run.empty() && run.back().offset + run.back().length != offset)) {
        return;
      }
      run.push_back({offset, length, static_cast<std::uint32_t>(check)});
      ++i;
    }
  }

  static Error refusal(const Key& key, std::string reason) {
    return invalid_image_error_default(key.format_name(), std::move(reason));
  }

  // The section's bytes read from the backing, found afresh: nothing of the index is kept.
  Result<std::vector<std::uint8_t>> locate(const Key& key) const {
    const std::string_view format = key.format_name();
    const std::vector<std::uint8_t> directory = KV_TRY(read_directory(key));
    std::size_t at = 0;
    const std::uint64_t chunks = KV_TRY(take(format, directory, at));
    std::optional<KeyedRecord<Key, 2>> chosen;
    for (std::uint64_t i = 0; i < chunks; ++i) {
      auto entry = KV_TRY((read_keyed_record<Key, 2>(format, directory, at, known_)));
      if (key < entry.value.key) break;
      at += entry.length;
      chosen = std::move(entry.value);
    }
    if (!chosen) return fail(refusal(key, "backing holds no section under the address asked for"));

    const std::vector<std::uint8_t> chunk =
        KV_TRY(read_backing_range(*source_, backing_length_, format, chosen->values[0], chosen->values[1]));
    at = 0;
    const std::uint64_t sections = KV_TRY(take(format, chunk, at));
    for (std::uint64_t i = 0; i < sections; ++i) {
      const auto entry = KV_TRY((read_keyed_record<Key, 3>(format, chunk, at, known_)));
      at += entry.length;
      if (!(entry.value.key == key)) continue;
      const auto [offset, length, check] = entry.value.values;
      if (check > 0xFFFFFFFFu) return fail(refusal(key, "index states a check wider than a CRC-32"));
      std::vector<std::uint8_t> bytes = KV_TRY(read_backing_range(*source_, backing_length_, format, offset, length));
      if (crc32(bytes) != check) {
        return fail(refusal(key, format_text("section at byte {} does not check to what the index states, so its "
                                             "bytes are not the ones that were written",
                                             offset)));
      }
      return bytes;
    }
    return fail(refusal(key, "backing holds no section under the address asked for"));
  }

  Result<std::vector<std::uint8_t>> read_directory(const Key& key) const {
    if (backing_length_ < kIndexFooterBytes) {
      return fail(refusal(key, "backing is shorter than its own footer, so no index was ever appended"));
    }
    std::array<std::uint8_t, kIndexFooterBytes> tail;
    KV_CHECK(source_->read_at(backing_length_ - kIndexFooterBytes, tail));
    const IndexFooter footer = KV_TRY(decode_index_footer(key.format_name(), tail));
    return read_backing_range(*source_, backing_length_, key.format_name(), footer.directory_offset,
                              footer.directory_length);
  }

  static Result<std::uint64_t> take(std::string_view format, std::span<const std::uint8_t> bytes, std::size_t& at) {
    const auto value = KV_TRY(read_varint(format, bytes, at));
    at += value.length;
    return value.value;
  }

  std::unique_ptr<BackingSource> source_;
  std::uint64_t backing_length_;
  std::vector<const char*> known_;
  std::uint64_t budget_;
  std::uint64_t total_ = 0;
  ResidentMap resident_;
  std::list<typename ResidentMap::iterator> recency_;
};

using LocationSectionReader = SectionReader<LocationSectionKey>;
using ClaimSectionReader = SectionReader<ClaimSectionKey>;
using CaptureSectionReader = SectionReader<CaptureSectionKey>;
using OrbitSectionReader = SectionReader<OrbitSectionKey>;

}  // namespace kolvatine
