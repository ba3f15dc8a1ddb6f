// Wire records: LEB128 values, texts, Location and provenance records, and the Location order
// against exact fractions computed by Python.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <numeric>
#include <random>
#include <sstream>

#include "common/error.hpp"
#include "common/format_text.hpp"
#include "flux/store/location.hpp"
#include "flux/store/wire_records.hpp"
#include "support.hpp"

namespace {

using namespace kolvatine;
using Bytes = std::vector<std::uint8_t>;

// Namespaces these readers can place; location and provenance records naming any other are
// refused.
constexpr const char* kKnown[] = {"c1541", "kryoflux"};
// The largest 64-bit value, the widest a varint may decode to.
constexpr std::uint64_t kMax = ~std::uint64_t{0};

std::string refusal(const Error& error) { return display_error(error); }

TEST(FluxWire, VarintsReadAndRefuseAsStated) {
  struct Case {
    Bytes bytes;
    std::size_t offset;
    std::uint64_t value;  // when `error` is empty
    std::size_t length;
    std::string error;
  };
  // Nine 0xFF bytes are all continued, so the tenth byte decides whether the value fits in 64
  // bits.
  const Bytes nine_ff(9, 0xFF);
  auto with = [&](std::initializer_list<std::uint8_t> tail) {
    Bytes b = nine_ff;
    b.insert(b.end(), tail);
    return b;
  };
  const std::string mid = "invalid c1541 disk image: section ends mid-value at byte {}, so the chunk states fewer "
                          "ticks than it encodes";
  // A zero padded with continuation bytes is accepted with its full length, so the reader takes
  // non-shortest forms; only the writer must be shortest.
  const std::vector<Case> cases = {
      {{0x00}, 0, 0, 1, ""},
      {{0x80, 0x00}, 0, 0, 2, ""},
      {{0x7F}, 0, 127, 1, ""},
      {{0x80, 0x01}, 0, 128, 2, ""},
      {{0xAC, 0x02}, 0, 300, 2, ""},
      {{0x80, 0x80, 0x01}, 0, 16384, 3, ""},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, 0, 0xFFFFFFFFu, 5, ""},
      {with({0x01}), 0, kMax, 10, ""},
      {{0x33, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, 1, kMax, 10, ""},
      {with({0x02}), 0, 0, 0, "invalid c1541 disk image: section encodes a value wider than a tick at byte 0"},
      {with({0x81, 0x00}), 0, 0, 0,
       "invalid c1541 disk image: section encodes a value in more than 10 bytes at byte 0, which no tick occupies"},
      {with({0x81}), 0, 0, 0, format_text(fmt::runtime(mid), 10)},
      {{}, 0, 0, 0, format_text(fmt::runtime(mid), 0)},
      {{0x01, 0x02}, 7, 0, 0, format_text(fmt::runtime(mid), 7)},
      {{0x01, 0x80}, 1, 0, 0, format_text(fmt::runtime(mid), 2)},
  };
  for (const Case& c : cases) {
    const auto read = read_varint("c1541", c.bytes, c.offset);
    SCOPED_TRACE(format_text("{:02X} at {}", fmt::join(c.bytes, " "), c.offset));
    if (c.error.empty()) {
      ASSERT_TRUE(read) << refusal(read.error());
      EXPECT_EQ(read->value, c.value);
      EXPECT_EQ(read->length, c.length);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(refusal(read.error()), c.error);
      EXPECT_EQ(read.error().category, ErrorCategory::InvalidImage);
      // Decoding refusals are invalid-image errors with no rule attached.
      EXPECT_EQ(read.error().rule, nullptr);
    }
  }
}

TEST(FluxWire, VarintWriterIsShortestAndRoundTrips) {
  // The writer's forms against Python's own shortest LEB128 of the same values.
  std::vector<std::uint64_t> values = {0, 1, 127, 128, 300, 16383, 16384, 0xFFFFFFFFu, 1ull << 63, kMax};
  std::mt19937_64 rng(7);
  // Shifting each random value right by a random amount spreads the encoded lengths over every
  // size from one to ten bytes.
  for (int i = 0; i < 200; ++i) values.push_back(rng() >> (rng() % 64));
  std::string list;
  for (auto v : values) list += format_text("{} ", v);
  // The Python encoder emits seven bits per byte, low bits first, setting the high bit while bits
  // remain, which gives the shortest form.
  const std::string expected = kvtest::run_ok(
      "python3 -c 'import sys\n"
      "def leb(v):\n"
      "  out=bytearray()\n"
      "  while True:\n"
      "    b=v&0x7f; v>>=7\n"
      "    if v: out.append(b|0x80)\n"
      "    else: out.append(b); return out.hex()\n"
      "print(\" \".join(leb(int(x)) for x in sys.argv[1:]))' " + list);
  std::string ours;
  for (auto v : values) {
    Bytes out;
    put_varint(out, v);
    ours += format_text("{:02x}", fmt::join(out, "")) + " ";
    // Every written form must decode back to the same value and use every byte written.
    const auto back = read_varint("c1541", out, 0);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->value, v);
    EXPECT_EQ(back->length, out.size());
  }
  // The trailing space is swapped for a newline to match the line Python prints.
  ours.back() = '\n';
  EXPECT_EQ(ours, expected);
}

TEST(FluxWire, TextRecords) {
  struct Case {
    Bytes bytes;
    std::string text;
    std::string error;
  };
  // A text record is a varint byte count and that many bytes; bytes after it are left for the
  // caller, as the trailing 'z' shows.
  const std::vector<Case> cases = {
      {{0x00}, "", ""},
      {{0x03, 'a', 'b', 'c', 'z'}, "abc", ""},
      {{0x02, 0xC3, 0xA9}, "\xC3\xA9", ""},
      {{0x04, 'a', 'b', 'c'}, "", "invalid c1541 disk image: record ends inside the text it states"},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 'a'}, "",
       "invalid c1541 disk image: record ends inside the text it states"},
      {{0x02, 0xC0, 0x80}, "", "invalid c1541 disk image: record states text that is not text"},
      {{0x03, 0xED, 0xA0, 0x80}, "", "invalid c1541 disk image: record states text that is not text"},
  };
  for (const Case& c : cases) {
    const auto read = read_text_record("c1541", c.bytes, 0);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << refusal(read.error());
      EXPECT_EQ(read->value, c.text);
      // The length is one plus the text size only because every text here has a one-byte count.
      EXPECT_EQ(read->length, 1 + c.text.size());
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(refusal(read.error()), c.error);
    }
  }
}

TEST(FluxWire, LocationRecordsEncodeAsWorkedOut) {
  struct Case {
    Location location;
    Bytes bytes;
  };
  // Each record is the namespace text, numerator and denominator varints, then the side: 0 when
  // absent, otherwise the side plus one, so side 1 is written as 2.
  const std::vector<Case> cases = {
      {{"c1541", {35, 2}, std::nullopt}, {0x05, 0x63, 0x31, 0x35, 0x34, 0x31, 0x23, 0x02, 0x00}},
      {{"kryoflux", {40, 1}, 1}, {0x08, 0x6B, 0x72, 0x79, 0x6F, 0x66, 0x6C, 0x75, 0x78, 0x28, 0x01, 0x02}},
      {{"kryoflux", {0, 1}, 0}, {0x08, 0x6B, 0x72, 0x79, 0x6F, 0x66, 0x6C, 0x75, 0x78, 0x00, 0x01, 0x01}},
  };
  for (const Case& c : cases) {
    // A leading marker byte makes the record start at offset 1, checking that the reader honours a
    // nonzero offset.
    Bytes out = {0xEE};
    put_location_record(out, c.location);
    EXPECT_EQ(Bytes(out.begin() + 1, out.end()), c.bytes);
    const auto back = read_location_record("c1541", out, 1, kKnown);
    ASSERT_TRUE(back) << refusal(back.error());
    EXPECT_EQ(back->value, c.location);
    EXPECT_EQ(back->length, c.bytes.size());
    // The decoded namespace is the known text itself, not a copy.
    EXPECT_TRUE(back->value.namespace_.data() == kKnown[0] || back->value.namespace_.data() == kKnown[1]);
  }
  // The highest side saturates: it is written as the code of the side below it.
  Bytes top;
  // Side kMax cannot be written as kMax + 1, so it takes the largest code and reads back as kMax -
  // 1.
  put_location_record(top, {"c1541", {1, 1}, kMax});
  const auto back = read_location_record("c1541", top, 0, kKnown);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->value.side, kMax - 1);
}

TEST(FluxWire, LocationRecordRefusals) {
  auto record = [](std::string_view space, std::initializer_list<std::uint8_t> rest) {
    Bytes b;
    put_text(b, space);
    b.insert(b.end(), rest);
    return b;
  };
  struct Case {
    Bytes bytes;
    std::string error;
  };
  const std::string prefix = "invalid kryoflux disk image: ";
  const std::vector<Case> cases = {
      {record("C1541", {0x01, 0x01, 0x00}),
       "backing names the profile C1541, which this reader cannot place, so the backing is not the one this layer "
       "wrote"},
      {record("c154", {0x01, 0x01, 0x00}),
       "backing names the profile c154, which this reader cannot place, so the backing is not the one this layer "
       "wrote"},
      // Refused before the side is read: the record ends there.
      {record("c1541", {0x05, 0x00}), "backing states a location over zero steps, which is no position"},
      {record("c1541", {0x02, 0x04, 0x00}),
       "backing states the location 2/4, which is not in the reduced form every written key carries"},
      {record("c1541", {0x00, 0x02, 0x00}),
       "backing states the location 0/2, which is not in the reduced form every written key carries"},
      {record("c1541", {0x04, 0x02, 0x00}),
       "backing states the location 4/2, which is not in the reduced form every written key carries"},
      {record("c1541", {0x01, 0x01}),
       "section ends mid-value at byte 8, so the chunk states fewer ticks than it encodes"},
      {{0x05, 'c', '1'}, "record ends inside the text it states"},
  };
  for (const Case& c : cases) {
    const auto read = read_location_record("kryoflux", c.bytes, 0, kKnown);
    ASSERT_FALSE(read) << c.error;
    EXPECT_EQ(refusal(read.error()), prefix + c.error);
  }
  // 0/1 is the reduced form of position 0.
  EXPECT_TRUE(read_location_record("c1541", record("c1541", {0x00, 0x01, 0x00}), 0, kKnown));
}

TEST(FluxWire, ProvenanceRecords) {
  Provenance provenance;
  provenance.id = "c1541";
  provenance.statements = {"clocked at the zone's rate", "", "\xC3\xA9t\xC3\xA9"};
  Bytes out;
  put_provenance_record(out, provenance);
  const auto back = read_provenance_record("c1541", out, 0, kKnown);
  ASSERT_TRUE(back) << refusal(back.error());
  EXPECT_EQ(back->length, out.size());
  EXPECT_EQ(back->value.id, kKnown[0]);
  EXPECT_EQ(back->value.statements, provenance.statements);

  // A count far beyond the texts that follow costs nothing before the bytes run out.
  Bytes inflated;
  put_text(inflated, "kryoflux");
  put_varint(inflated, kMax);
  put_text(inflated, "one");
  const auto short_read = read_provenance_record("kryoflux", inflated, 0, kKnown);
  ASSERT_FALSE(short_read);
  EXPECT_EQ(refusal(short_read.error()),
            "invalid kryoflux disk image: section ends mid-value at byte 23, so the chunk states fewer ticks than it "
            "encodes");

  Bytes stranger;
  put_text(stranger, "p64");
  put_varint(stranger, 0);
  const auto unplaced = read_provenance_record("c1541", stranger, 0, kKnown);
  ASSERT_FALSE(unplaced);
  EXPECT_EQ(refusal(unplaced.error()),
            "invalid c1541 disk image: backing states the provenance namespace p64, which this reader cannot place, "
            "so the backing is not the one this layer wrote");
}

TEST(FluxWire, SourcePositionDebugForm) {
  EXPECT_EQ(debug_form(SourcePosition{35, 2}), "SourcePosition { numerator: 35, denominator: 2 }");
}

// Order compares the namespace, then the position as an exact fraction, then the side, with no
// side before any side; 35/2 is 17.5, so it sorts before 18.
TEST(FluxWire, LocationOrderWorkedExamples) {
  std::vector<Location> locations = {
      {"kryoflux", {1, 1}, 0}, {"c1541", {18, 1}, std::nullopt}, {"c1541", {35, 2}, std::nullopt},
      {"kryoflux", {1, 1}, std::nullopt}};
  std::sort(locations.begin(), locations.end());
  const std::vector<Location> expected = {
      {"c1541", {35, 2}, std::nullopt}, {"c1541", {18, 1}, std::nullopt}, {"kryoflux", {1, 1}, std::nullopt},
      {"kryoflux", {1, 1}, 0}};
  EXPECT_EQ(locations, expected);
  // Equal in double precision, and still ordered exactly.
  const Location a{"c1541", {kMax, kMax - 1}, std::nullopt};
  const Location b{"c1541", {kMax - 1, kMax - 2}, std::nullopt};
  EXPECT_LT(a, b);
  EXPECT_GT(b, a);
  EXPECT_TRUE(Location({"pc-3.5-hd", {0, 1}, {}}) < Location({"pc-5.25-hd", {0, 1}, {}}));
  // Namespaces compare bytewise, and a prefix sorts first, whatever the positions.
  EXPECT_TRUE(Location({"c15", {9, 1}, {}}) < Location({"c1541", {0, 1}, {}}));
}

// Random Locations sorted here and by Python with exact fractions and bytewise namespaces.
TEST(FluxWire, LocationOrderAgreesWithExactFractions) {
  static const std::string spaces[] = {"c1541", "c15", "kryoflux", "pc-3.5-hd", "pc-5.25-hd", "\xC3\xA9", "z", ""};
  std::mt19937_64 rng(2024);
  auto pick = [&](std::uint64_t n) { return rng() % n; };
  auto random_part = [&]() -> std::uint64_t {
    switch (pick(4)) {
      case 0: return pick(200);
      case 1: return kMax - pick(8);
      case 2: return rng();
      default: return rng() >> pick(64);
    }
  };
  std::vector<Location> locations;
  while (locations.size() < 3000) {
    std::uint64_t n = random_part(), d = random_part();
    // Roughly one in five pairs sits next to the 64-bit maximum, where neighbouring fractions
    // cannot be told apart in doubles.
    if (pick(5) == 0) {  // neighbours that doubles cannot tell apart
      d = kMax - pick(4);
      n = d - 1 + pick(3);
    }
    // A zero denominator cannot be a position, so such draws are skipped.
    if (d == 0) continue;
    const std::uint64_t g = std::gcd(n, d);
    // Fractions are reduced first, as every written key is.
    Location l{spaces[pick(std::size(spaces))], {n / g, d / g}, std::nullopt};
    // About a third of locations keep no side; the rest use small sides or the two largest values.
    if (pick(3) != 0) l.side = pick(3) == 0 ? kMax - pick(2) : pick(3);
    locations.push_back(l);
  }
  kvtest::TempDir dir;
  {
    std::ofstream out(dir / "locations.txt");
    for (const Location& l : locations) {
      std::string hex;
      for (unsigned char c : l.namespace_) hex += format_text("{:02x}", c);
      // Namespaces travel as hex, with "-" for the empty one, so that any bytes survive the file;
      // a missing side is written as "-".
      out << format_text("{} {} {} {}\n", hex.empty() ? "-" : hex, l.position.numerator,
                         l.position.denominator, l.side ? std::to_string(*l.side) : "-");
    }
  }
  const std::string sorted = kvtest::run_ok(
      "python3 -c 'import sys\n"
      "from fractions import Fraction\n"
      "rows=[l.split() for l in open(sys.argv[1])]\n"
      "def key(i):\n"
      "  ns,n,d,s=rows[i]\n"
      "  return (bytes.fromhex(ns if ns != \"-\" else \"\"), Fraction(int(n),int(d)), (0,0) if s==\"-\" else (1,int(s)))\n"
      "print(\" \".join(map(str, sorted(range(len(rows)), key=key))))' " +
      kvtest::shell_quote((dir / "locations.txt").string()));
  std::vector<std::size_t> order(locations.size());
  std::iota(order.begin(), order.end(), 0);
  // A stable sort keeps equal locations in index order, as Python's sorted does, so the two index
  // lists can match exactly.
  std::stable_sort(order.begin(), order.end(), [&](auto a, auto b) { return locations[a] < locations[b]; });
  std::string ours;
  for (auto i : order) ours += std::to_string(i) + " ";
  ours.back() = '\n';
  EXPECT_EQ(ours, sorted);
}

}  // namespace
