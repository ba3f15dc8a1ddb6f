// The four key types sections are stored under, each with its order (the order sections are
// appended in and searched by), its encoding in index chunks and the directory, its decoding,
// and the format name its refusals carry.
#pragma once

#include <compare>
#include <concepts>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "flux/store/location.hpp"
#include "flux/store/wire_records.hpp"

namespace kolvatine {

// What the section store needs of a key type. Orders and equality are on typed values, never
// on encodings.
template <class K>
concept SectionKey = std::totally_ordered<K> &&
                     requires(const K& key, std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes,
                              KnownNamespaces known) {
                       { key.encode(out) } -> std::same_as<void>;
                       { key.format_name() } -> std::same_as<std::string_view>;
                       { K::decode(std::string_view{}, bytes, std::size_t{}, known) } -> std::same_as<Result<Decoded<K>>>;
                     };

// Flux medium, bitstream and bytestream sections: kind 0 the location's header, 1 its record
// chunks, 2 its fact chunks.
struct LocationSectionKey {
  Location location;
  std::uint8_t kind = 0;  // 0..2
  std::uint64_t chunk = 0;

  bool operator==(const LocationSectionKey&) const = default;
  std::strong_ordering operator<=>(const LocationSectionKey&) const = default;
  void encode(std::vector<std::uint8_t>& out) const;
  std::string_view format_name() const { return location.namespace_; }
  static Result<Decoded<LocationSectionKey>> decode(std::string_view format, std::span<const std::uint8_t> bytes,
                                                    std::size_t offset, KnownNamespaces known);
};

// One stored 1541 sector claim of a location, by its ordinal there.
struct ClaimSectionKey {
  Location location;
  std::uint64_t ordinal = 0;

  bool operator==(const ClaimSectionKey&) const = default;
  std::strong_ordering operator<=>(const ClaimSectionKey&) const = default;
  void encode(std::vector<std::uint8_t>& out) const;
  std::string_view format_name() const { return location.namespace_; }
  static Result<Decoded<ClaimSectionKey>> decode(std::string_view format, std::span<const std::uint8_t> bytes,
                                                 std::size_t offset, KnownNamespaces known);
};

// What within a capture location a section belongs to. The number counts runs or observations
// and means nothing for the whole capture, where it is neither compared nor written.
enum class SectionScopeCode : std::uint8_t { WholeCapture = 0, Run = 1, Observation = 2 };

struct SectionScope {
  SectionScopeCode code = SectionScopeCode::WholeCapture;
  std::uint64_t number = 0;

  static SectionScope whole_capture() { return {}; }
  static SectionScope run(std::uint64_t n) { return {SectionScopeCode::Run, n}; }
  static SectionScope observation(std::uint64_t n) { return {SectionScopeCode::Observation, n}; }

  bool operator==(const SectionScope& other) const { return (*this <=> other) == 0; }
  std::strong_ordering operator<=>(const SectionScope& other) const;
};

// Capture sections: whole capture kind 0 (header) and 5 (source facts); run n kind 1 (header),
// 3 (transition chunks), 4 (marker chunks); observation n kind 2.
struct CaptureSectionKey {
  Location location;
  SectionScope scope;
  std::uint8_t kind = 0;  // 0..5
  std::uint64_t chunk = 0;

  bool operator==(const CaptureSectionKey&) const = default;
  std::strong_ordering operator<=>(const CaptureSectionKey&) const = default;
  void encode(std::vector<std::uint8_t>& out) const;
  std::string_view format_name() const { return location.namespace_; }
  static Result<Decoded<CaptureSectionKey>> decode(std::string_view format, std::span<const std::uint8_t> bytes,
                                                   std::size_t offset, KnownNamespaces known);
};

// Physical-disk image sections, in the fixed namespace "kolvatine": kind 0 the orbit's header,
// 1 its point chunks.
inline constexpr const char* kOrbitNamespace = "kolvatine";

struct OrbitSectionKey {
  std::uint64_t surface = 0;
  std::uint64_t radius = 0;  // micrometres, above zero
  std::uint8_t kind = 0;     // 0..1
  std::uint64_t chunk = 0;

  bool operator==(const OrbitSectionKey&) const = default;
  std::strong_ordering operator<=>(const OrbitSectionKey&) const = default;
  void encode(std::vector<std::uint8_t>& out) const;
  std::string_view format_name() const { return kOrbitNamespace; }
  static Result<Decoded<OrbitSectionKey>> decode(std::string_view format, std::span<const std::uint8_t> bytes,
                                                 std::size_t offset, KnownNamespaces known);
};

}  // namespace kolvatine
