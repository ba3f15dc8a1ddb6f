// Section keys: encodings, orders and decoding refusals of the four key types.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "flux/store/section_keys.hpp"

namespace {

using namespace kolvatine;
using Bytes = std::vector<std::uint8_t>;

// Namespaces the decoders accept. Matching is exact: the refusal cases reject "Kryoflux", "c1541x"
// and "kol" while "kryoflux" is listed here.
constexpr const char* kKnown[] = {"c1541", "kryoflux", "kolvatine"};
const Location kC1541_18{"c1541", {18, 1}, std::nullopt};
const Location kKryo40{"kryoflux", {40, 1}, 1};
// Length-prefixed text: a count of 9, then the nine letters of the name.
const Bytes kKolvatine = {0x09, 'k', 'o', 'l', 'v', 'a', 't', 'i', 'n', 'e'};

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

template <class Key>
Bytes encoded(const Key& key) {
  Bytes out;
  key.encode(out);
  return out;
}

// Checks the encoding byte for byte, then decodes it from offset 1 inside one stray byte on each
// side. The decoder must begin at the given offset and report a length that stops before the
// trailing byte.
template <class Key>
void expect_round_trip(const Key& key, const Bytes& bytes) {
  EXPECT_EQ(encoded(key), bytes);
  const Bytes framed = cat({{0xAA}, bytes, {0xBB}});
  const auto back = Key::decode(key.format_name(), framed, 1, kKnown);
  ASSERT_TRUE(back) << display_error(back.error());
  EXPECT_TRUE(back->value == key);
  EXPECT_EQ(back->length, bytes.size());
}

TEST(FluxSectionKeys, EncodeAsWorkedOut) {
  const Bytes kryo40 = {0x08, 0x6B, 0x72, 0x79, 0x6F, 0x66, 0x6C, 0x75, 0x78, 0x28, 0x01, 0x02};
  expect_round_trip(LocationSectionKey{kC1541_18, 1, 0},
                    Bytes{0x05, 0x63, 0x31, 0x35, 0x34, 0x31, 0x12, 0x01, 0x00, 0x01, 0x00});
  expect_round_trip(CaptureSectionKey{kKryo40, SectionScope::run(3), 3, 2}, cat({kryo40, {0x01, 0x03, 0x03, 0x02}}));
  expect_round_trip(CaptureSectionKey{kKryo40, SectionScope::whole_capture(), 0, 0}, cat({kryo40, {0x00, 0x00, 0x00}}));
  expect_round_trip(CaptureSectionKey{kKryo40, SectionScope::observation(200), 2, 0},
                    cat({kryo40, {0x02, 0xC8, 0x01, 0x02, 0x00}}));
  expect_round_trip(OrbitSectionKey{0, 57150, 1, 0}, cat({kKolvatine, {0x00, 0xBE, 0xBE, 0x03, 0x01, 0x00}}));
  expect_round_trip(ClaimSectionKey{kC1541_18, 300},
                    Bytes{0x05, 0x63, 0x31, 0x35, 0x34, 0x31, 0x12, 0x01, 0x00, 0xAC, 0x02});
  // A default orbit key still names "kolvatine", while a location key takes its namespace from its
  // location.
  EXPECT_EQ((OrbitSectionKey{}.format_name()), "kolvatine");
  EXPECT_EQ((LocationSectionKey{kKryo40, 0, 0}.format_name()), "kryoflux");
}

// Checks <, reversed < and == for each neighbouring pair, so a comparison that ignores a field, or
// an == that disagrees with <, fails here.
template <class Key>
void expect_strictly_ascending(const std::vector<Key>& keys) {
  for (std::size_t i = 0; i + 1 < keys.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(keys[i] < keys[i + 1]);
    EXPECT_FALSE(keys[i + 1] < keys[i]);
    EXPECT_FALSE(keys[i] == keys[i + 1]);
  }
}

// Each list is written in the order its keys must be appended, which is the order the comparisons
// must give.
TEST(FluxSectionKeys, OrdersAreTheAppendOrders) {
  const Location k0{"kryoflux", {0, 1}, 0};
  expect_strictly_ascending<CaptureSectionKey>({
      {k0, SectionScope::whole_capture(), 0, 0},
      {k0, SectionScope::whole_capture(), 5, 0},
      {k0, SectionScope::run(0), 1, 0},
      {k0, SectionScope::run(0), 3, 0},
      {k0, SectionScope::run(0), 3, 1},
      {k0, SectionScope::run(0), 4, 9},
      {k0, SectionScope::run(1), 1, 0},
      {k0, SectionScope::observation(0), 2, 0},
      {k0, SectionScope::observation(7), 2, 0},
      {{"kryoflux", {0, 1}, 1}, SectionScope::whole_capture(), 0, 0},
  });
  // The number means nothing for the whole capture.
  EXPECT_TRUE((CaptureSectionKey{k0, {SectionScopeCode::WholeCapture, 4}, 0, 0}) ==
              (CaptureSectionKey{k0, SectionScope::whole_capture(), 0, 0}));
  expect_strictly_ascending<OrbitSectionKey>({{0, 1000, 0, 0}, {0, 1000, 1, 0}, {0, 1000, 1, 7}, {0, 2000, 0, 0},
                                              {1, 10, 0, 0}});
  // 35/2 is expected below 18/1: as values, 17.5 is below 18, even though 35 is above 18. A
  // location without its third value sorts before the same location with 0.
  expect_strictly_ascending<ClaimSectionKey>({{{"c1541", {35, 2}, {}}, 0},
                                              {{"c1541", {35, 2}, {}}, 99},
                                              {{"c1541", {18, 1}, {}}, 0},
                                              {{"c1541", {18, 1}, 0}, 0}});
  // Within one location, keys order by kind and then by chunk.
  expect_strictly_ascending<LocationSectionKey>({{{"c1541", {35, 2}, {}}, 2, 99},
                                                 {{"c1541", {18, 1}, {}}, 0, 0},
                                                 {{"c1541", {18, 1}, {}}, 1, 0},
                                                 {{"c1541", {18, 1}, {}}, 1, 1},
                                                 {{"c1541", {18, 1}, {}}, 2, 0}});
}

// Keys sort on typed values; their encodings do not sort alike (LEB128 is little-endian).
TEST(FluxSectionKeys, OrderIsNotTheOrderOfEncodings) {
  // A fixed seed gives the same 500 keys on every run.
  std::mt19937_64 rng(11);
  std::vector<OrbitSectionKey> keys;
  // Radius starts at 1 because radius zero is refused, and it reaches 70000, so many radii need
  // more than one LEB128 byte.
  for (int i = 0; i < 500; ++i) keys.push_back({rng() % 3, 1 + rng() % 70000, static_cast<std::uint8_t>(rng() % 2), rng() % 300});
  auto by_value = keys;
  std::sort(by_value.begin(), by_value.end());
  auto by_bytes = keys;
  std::sort(by_bytes.begin(), by_bytes.end(), [](const auto& a, const auto& b) { return encoded(a) < encoded(b); });
  // With little-endian LEB128, 129 encodes as 0x81 0x01 and 256 as 0x80 0x02. A byte sort
  // therefore puts 256 first, although 129 < 256.
  EXPECT_NE(by_value, by_bytes);
  for (std::size_t i = 0; i + 1 < by_value.size(); ++i) {
    const auto& a = by_value[i];
    const auto& b = by_value[i + 1];
    // The value order must be lexicographic over surface, radius, kind and chunk, in that field
    // order.
    EXPECT_LE(std::tie(a.surface, a.radius, a.kind, a.chunk), std::tie(b.surface, b.radius, b.kind, b.chunk));
  }
}

TEST(FluxSectionKeys, DecodingRefusals) {
  Bytes kryo;
  put_location_record(kryo, {"kryoflux", {40, 1}, 1});
  Bytes c1541;
  put_location_record(c1541, kC1541_18);
  // Builds a location record by hand, so pairs such as 4/2 or a zero second value can be placed
  // directly in the bytes.
  auto location = [](std::string_view space, std::uint64_t n, std::uint64_t d) {
    Bytes b;
    put_text(b, space);
    put_varint(b, n);
    put_varint(b, d);
    b.push_back(0);
    return b;
  };
  struct Case {
    int type;  // 0 location, 1 claim, 2 capture, 3 orbit
    Bytes bytes;
    std::string error;
  };
  // Each case breaks its bytes at the point its message names. For example, the claim record
  // states five characters of text but only three follow.
  const std::vector<Case> cases = {
      {0, cat({c1541, {0x03, 0x00}}), "index states a section kind 3, which this version has no reading of"},
      {0, cat({location("c1541", 4, 2), {0x00, 0x00}}),
       "backing states the location 4/2, which is not in the reduced form every written key carries"},
      {0, cat({location("c1541", 1, 0), {0x00, 0x00}}),
       "backing states a location over zero steps, which is no position"},
      {0, cat({location("c1541", 1, 1), {0x00}}),
       "section ends mid-value at byte 10, so the chunk states fewer ticks than it encodes"},
      {1, cat({location("Kryoflux", 1, 1), {0x00}}),
       "backing names the profile Kryoflux, which this reader cannot place, so the backing is not the one this "
       "layer wrote"},
      {1, {0x05, 'c', '1', '5'}, "record ends inside the text it states"},
      {2, cat({kryo, {0x00, 0x06, 0x00}}), "index states a section kind 6, which this version has no reading of"},
      {2, cat({kryo, {0x03, 0x00, 0x00}}), "index states a section scope 3, which this version has no reading of"},
      {2, cat({location("kryoflux", 4, 2), {0x00, 0x00, 0x00}}),
       "index states the location 4/2, which is not in the reduced form every written key carries"},
      {2, cat({location("kryoflux", 4, 0), {0x00, 0x00, 0x00}}),
       "index states a location over zero steps, which is no position"},
      {2, cat({location("kryoflux", 4, 1), {0x01}}),
       "section ends mid-value at byte 13, so the chunk states fewer ticks than it encodes"},
      {2, {0x08, 'k', 'r', 'y'}, "index ends inside the namespace it names"},
      {2, {0x02, 0xFF, 0xFE, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00}, "index names a namespace that is not text"},
      {2, cat({location("c1541x", 1, 1), {0x00, 0x00, 0x00}}),
       "index names the namespace c1541x, which this reader cannot place, so the index is not the one this layer "
       "wrote"},
      {3, cat({kKolvatine, {0x00, 0x00, 0x07, 0x00}}), "index states an orbit at radius zero, which is no orbit"},
      {3, cat({kKolvatine, {0x00, 0x01, 0x02, 0x00}}), "index states a section kind 2, which this version has no reading of"},
      {3, cat({{0x03, 'k', 'o', 'l'}, {0x00, 0x01, 0x00, 0x00}}),
       "index names the namespace kol, which this reader cannot place, so the index is not the one this layer wrote"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    std::optional<Error> error;
    // Generic, because each key type's decode returns a different result type. Only a failed
    // decode sets error, so a decode that succeeds fails the ASSERT below.
    auto take = [&](const auto& result) {
      if (!result) error = result.error();
    };
    switch (c.type) {
      case 0: take(LocationSectionKey::decode("fmt", c.bytes, 0, kKnown)); break;
      case 1: take(ClaimSectionKey::decode("fmt", c.bytes, 0, kKnown)); break;
      case 2: take(CaptureSectionKey::decode("fmt", c.bytes, 0, kKnown)); break;
      default: take(OrbitSectionKey::decode("fmt", c.bytes, 0, kKnown)); break;
    }
    ASSERT_TRUE(error);
    // The decoders are given "fmt" as the format name, and it reappears in the message prefix.
    EXPECT_EQ(display_error(*error), "invalid fmt disk image: " + c.error);
    // Every refusal in the table, whichever key type raised it, is in the InvalidImage category.
    EXPECT_EQ(error->category, ErrorCategory::InvalidImage);
  }
}

}  // namespace
