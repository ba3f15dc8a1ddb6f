/*
 * Keeps each readable sector payload as a section of a fresh layer backing, keyed by its claim's
 * location and ordinal, and hands it back by claim index. The sink appends payloads through a
 * section writer. Its finish call consumes the writer, turns each optional slot into an optional
 * key, and passes the finished backing to a store. The store reads sections through a section
 * reader guarded by a mutex. A claim whose slot was empty has no key and reads as a missing
 * payload.
 */
#include "flux/c1541/payload_sections.hpp"

#include <array>
#include <mutex>

#include "flux/c1541/group_code.hpp"
#include "flux/store/section_reader.hpp"
#include "flux/store/section_writer.hpp"

namespace kolvatine {

namespace {

// Both append and finish build keys here from the slot's place and ordinal under the 1541 profile,
// so one slot always yields the same key on the write and the read side.
ClaimSectionKey key_of(const C1541PayloadSlot& slot) {
  return ClaimSectionKey{Location{C1541_PROFILE_ID, SourcePosition{slot.place.numerator, slot.place.denominator},
                                  slot.place.side},
                         slot.ordinal};
}

constexpr std::array<const char*, 1> kKnown = {C1541_PROFILE_ID};

class SectionPayloads final : public C1541PayloadStore {
 public:
  SectionPayloads(std::vector<std::optional<ClaimSectionKey>> keys, FinishedBacking backing, std::uint64_t cache_bytes)
      : keys_(std::move(keys)), length_(backing.length),
        reader_(backing_source(backing.backing), backing.length, kKnown, cache_bytes) {}

  Result<std::vector<std::uint8_t>> payload(std::size_t claim) const override {
    // An index past the end, or a claim whose slot was empty, fails before the lock is taken.
    if (claim >= keys_.size() || !keys_[claim]) return fail(c1541_missing_payload());
    // The reader is mutable and shared by concurrent const calls, so every read and size query
    // holds the mutex, and the span is copied into an owned vector while it is held.
    const std::lock_guard lock(mutex_);
    const std::span<const std::uint8_t> bytes = KV_TRY(reader_.read_section(*keys_[claim]));
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  }

  std::uint64_t resident_bytes() const override {
    const std::lock_guard lock(mutex_);
    return reader_.resident_bytes();
  }

  std::uint64_t backing_bytes() const override { return length_; }

 private:
  std::vector<std::optional<ClaimSectionKey>> keys_;
  std::uint64_t length_;
  mutable std::mutex mutex_;
  mutable SectionReader<ClaimSectionKey> reader_;
};

class SectionPayloadSink final : public C1541PayloadSink {
 public:
  explicit SectionPayloadSink(LayerBacking backing) : writer_(std::move(backing)) {}

  Status append(const C1541PayloadSlot& slot, const C1541Payload& payload) override {
    return writer_.append(key_of(slot), payload);
  }

  Result<std::unique_ptr<C1541PayloadStore>> finish(std::vector<std::optional<C1541PayloadSlot>> slots,
                                                    std::uint64_t cache_bytes) override {
    // The writer is consumed by rvalue, so the sink cannot append after this; the slots vector is
    // indexed by claim, and its order fixes the store's claim numbering.
    FinishedBacking backing = KV_TRY(std::move(writer_).finish());
    std::vector<std::optional<ClaimSectionKey>> keys;
    keys.reserve(slots.size());
    for (const std::optional<C1541PayloadSlot>& slot : slots)
      keys.push_back(slot ? std::optional<ClaimSectionKey>(key_of(*slot)) : std::nullopt);
    return std::make_unique<SectionPayloads>(std::move(keys), std::move(backing), cache_bytes);
  }

 private:
  SectionWriter<ClaimSectionKey> writer_;
};

}  // namespace

Result<std::unique_ptr<C1541PayloadSink>> c1541_section_payload_sink() {
  LayerBacking backing = KV_TRY(create_layer_backing());
  return std::make_unique<SectionPayloadSink>(std::move(backing));
}

}  // namespace kolvatine
