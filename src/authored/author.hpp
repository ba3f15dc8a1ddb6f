// Media the author creates whole. What the author states is what the medium holds as fact:
// its kind, and for a chs-disk its coordinates. An authored disk's bytes live in the session's
// own storage, 64 KiB extents in slots of one private file, behind the medium's cache.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>

#include "authored/authored_medium.hpp"
#include "catalog/authored_kinds.hpp"
#include "common/error.hpp"
#include "io/cache.hpp"
#include "io/device.hpp"
#include "os/file_handle.hpp"

namespace kolvatine {

// The committed content of an authored medium. An extent without a slot reads as zeroes, so
// a fresh device is all zero bytes without storing any; slots are never freed or reused while
// the device lives. The session storage file is created by the first write that needs a slot.
class AuthoredStorageDevice final : public Device {
 public:
  explicit AuthoredStorageDevice(std::uint64_t len) : len_(len) {}

  std::uint64_t len() const override { return len_; }
  // Refusals: "this authored medium holds {} bytes and the read at {} reaches past it" (io),
  // "cannot read the authored medium's session storage: {}" (io).
  Status read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) override;
  // Refusals: the same bound with "write", the session storage's creation refusal unchanged,
  // "cannot write the authored medium's session storage: {}" (io). Extents written before a
  // failure stay written.
  Status write_at(std::uint64_t offset, std::span<const std::uint8_t> data) override;
  Status flush() override { return {}; }

  // Introspection for owners and tests.
  bool has_file() const { return file_ != nullptr; }
  std::optional<std::uint64_t> slot_of(std::uint64_t extent_offset) const;
  std::uint64_t next_slot() const { return next_slot_; }

 private:
  Status read_extent(std::uint64_t extent, std::span<std::uint8_t> into) const;

  SharedFile file_;
  std::uint64_t len_;
  std::map<std::uint64_t, std::uint64_t> slots_;  // extent offset -> slot
  std::uint64_t next_slot_ = 0;
};

// An authored medium's content for the length of one call: the storage device seen through
// the medium's cache. Writes stay in the cache until the medium commits.
class AuthoredContentDevice final : public Device {
 public:
  AuthoredContentDevice(SessionCache& cache, Device& storage) : cache_(cache), storage_(storage) {}
  std::uint64_t len() const override { return storage_.len(); }
  Status read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) override;
  Status write_at(std::uint64_t offset, std::span<const std::uint8_t> data) override;
  Status flush() override { return {}; }

 private:
  SessionCache& cache_;
  Device& storage_;
};

// A new cache of ceil(cache_bytes / 65536) extents, at least one, that pre-spills.
std::unique_ptr<SessionCache> authored_cache(std::uint64_t cache_bytes);

// Builds the medium: checks a chs-disk's coordinates (a zero part, a product no medium can
// hold), then states its provenance, assurance and geometry. Refusals are unsupported.
Result<AuthoredMedium> author_medium(const AuthoredKindChoice& kind, std::uint64_t cache_bytes);

}  // namespace kolvatine
