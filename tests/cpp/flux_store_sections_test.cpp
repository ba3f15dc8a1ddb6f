// The section store: backings written and read through real session storage, the worked
// layouts, corruption of every region under a live reader, and the resident budget.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>

#include "common/crc32.hpp"
#include "common/format_text.hpp"
#include "flux/store/section_reader.hpp"
#include "flux/store/section_writer.hpp"
#include "memory_backing_source.hpp"
#include "os/files.hpp"
#include "support.hpp"

namespace {

using namespace kolvatine;
using Bytes = std::vector<std::uint8_t>;

// Namespaces every reader in this file can place; an index or key naming any other is refused, as
// the kolvatine and c1540 cases below show.
constexpr const char* kKnown[] = {"c1541", "kryoflux"};
const Location kTrack18{"c1541", {18, 1}, std::nullopt};

// Reads the whole finished backing back through its file descriptor, so layout checks see what
// reached storage rather than any writer buffer.
Bytes file_bytes(const FinishedBacking& finished) {
  Bytes bytes(finished.length);
  EXPECT_TRUE(read_exact_at(*finished.backing.file, 0, bytes));
  return bytes;
}

// Writes the sections in the given order and finishes the backing; callers must pass keys already
// in ascending order, since the writer refuses an append that does not sort after the one before
// it.
template <class Key>
FinishedBacking write_sections(const std::vector<std::pair<Key, Bytes>>& sections) {
  auto backing = create_layer_backing();
  EXPECT_TRUE(backing);
  SectionWriter<Key> writer(std::move(*backing));
  for (const auto& [key, payload] : sections) EXPECT_TRUE(writer.append(key, payload));
  auto finished = std::move(writer).finish();
  EXPECT_TRUE(finished);
  return std::move(*finished);
}

template <class Key>
SectionReader<Key> reader_over(const FinishedBacking& finished, std::uint64_t budget = 1 << 20) {
  return SectionReader<Key>(backing_source(finished.backing), finished.length, kKnown, budget);
}

// Turns a result into text for comparison: a success becomes the fixed string "no refusal", so an
// unexpected success fails the equality check with a readable message.
std::string refusal_of(const auto& result) { return result ? std::string("no refusal") : display_error(result.error()); }

TEST(FluxSections, TwoSectionsMakeTheWorkedSeventyFourBytes) {
  const LocationSectionKey first{kTrack18, 1, 0};
  const LocationSectionKey second{kTrack18, 2, 0};
  // The second section is empty on purpose: an empty payload still gets its own index entry and
  // key.
  const auto finished = write_sections<LocationSectionKey>({{first, {0x61, 0x62, 0x63}}, {second, {}}});
  // The regions run 3 payload bytes, a 33-byte index chunk holding both entries, a 14-byte
  // directory naming that chunk and a 24-byte footer: 3 + 33 + 14 + 24 = 74.
  const Bytes expected = {
      0x61, 0x62, 0x63,
      // index chunk
      0x02, 0x05, 0x63, 0x31, 0x35, 0x34, 0x31, 0x12, 0x01, 0x00, 0x01, 0x00, 0x00, 0x03, 0xC2, 0x83, 0x91, 0xA9,
      0x03, 0x05, 0x63, 0x31, 0x35, 0x34, 0x31, 0x12, 0x01, 0x00, 0x02, 0x00, 0x03, 0x00, 0x00,
      // directory
      0x01, 0x05, 0x63, 0x31, 0x35, 0x34, 0x31, 0x12, 0x01, 0x00, 0x01, 0x00, 0x03, 0x21,
      // footer
      0x31, 0x58, 0x4C, 0x46, 0x01, 0x00, 0x00, 0x00, 0x24, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0E, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(finished.length, 74u);
  // The backing's position must land at the end of what was written, matching the stated length.
  EXPECT_EQ(finished.backing.position, 74u);
  EXPECT_EQ(file_bytes(finished), expected);

  auto reader = reader_over<LocationSectionKey>(finished);
  const auto abc = reader.read_section(first);
  ASSERT_TRUE(abc) << refusal_of(abc);
  EXPECT_EQ(Bytes(abc->begin(), abc->end()), (Bytes{0x61, 0x62, 0x63}));
  const auto empty = reader.read_section(second);
  ASSERT_TRUE(empty) << refusal_of(empty);
  EXPECT_TRUE(empty->empty());
  // The empty section is resident but adds no bytes, so two sections count and only the three
  // bytes of "abc" weigh against the budget.
  EXPECT_EQ(reader.resident_bytes(), 3u);
  EXPECT_EQ(reader.resident_sections(), 2u);
}

TEST(FluxSections, EmptyWriterMakesTwentyFiveBytesAndHoldsNothing) {
  const auto finished = write_sections<LocationSectionKey>({});
  // A writer with no sections still emits one byte before the 24-byte footer, 25 bytes in all, so
  // a reader finds a complete index that simply holds nothing.
  const Bytes expected = {0x00, 0x31, 0x58, 0x4C, 0x46, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                          0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(file_bytes(finished), expected);
  auto reader = reader_over<LocationSectionKey>(finished);
  // Both a real-looking key and a default key get the same refusal, and the message names the
  // namespace taken from each key.
  for (const LocationSectionKey& key : {LocationSectionKey{kTrack18, 0, 0}, LocationSectionKey{}}) {
    const auto read = reader.read_section(key);
    EXPECT_EQ(refusal_of(read), format_text("invalid {} disk image: backing holds no section under the address "
                                            "asked for",
                                            key.format_name()));
  }
}

TEST(FluxSections, BackingIsPrivateSessionStorage) {
  auto backing = create_layer_backing();
  ASSERT_TRUE(backing);
  EXPECT_EQ(backing->position, 0u);
  // The path is resolved from the open descriptor; the storage must sit under a session-named file
  // that has already been unlinked, so only this descriptor reaches it.
  const auto path = os::descriptor_path(backing->file->fd());
  ASSERT_TRUE(path);
  EXPECT_NE(path->find("kolvatine-session-"), std::string::npos) << *path;
  EXPECT_TRUE(path->ends_with(" (deleted)")) << *path;
  const std::string name = path->substr(0, path->size() - std::string(" (deleted)").size());
  // With the " (deleted)" suffix removed, the original name must no longer exist on disk.
  EXPECT_FALSE(*os::path_exists(name));
}

TEST(FluxSections, SixtyFiveSectionsSpanTwoIndexChunks) {
  std::vector<std::pair<CaptureSectionKey, Bytes>> sections;
  for (std::uint64_t i = 0; i < 65; ++i) {
    // Eight sections share each track position, and the side alternates between 0 and 1, so keys
    // differ in several fields.
    const Location where{"kryoflux", {i / 8, 1}, i % 2};
    // Payload sizes grow by seven bytes per section, from empty up to 448 bytes, each filled from
    // its own seed.
    sections.push_back({{where, SectionScope::run(i), 3, i}, kvtest::random_bytes(i * 7, i)});
  }
  // Sorting first is required: the writer accepts sections only in ascending key order.
  std::sort(sections.begin(), sections.end());
  const auto finished = write_sections(sections);
  auto reader = reader_over<CaptureSectionKey>(finished);
  for (const auto& [key, payload] : sections) {
    const auto read = reader.read_section(key);
    ASSERT_TRUE(read) << refusal_of(read);
    EXPECT_EQ(Bytes(read->begin(), read->end()), payload);
  }

  // The directory names both chunks by their first keys: 64 entries, then 1.
  const Bytes bytes = file_bytes(finished);
  // The footer is the fixed-size tail of the backing and gives the directory's offset and length.
  const auto footer = decode_index_footer("kryoflux", std::span(bytes).last<kIndexFooterBytes>());
  ASSERT_TRUE(footer);
  const auto directory = std::span(bytes).subspan(footer->directory_offset, footer->directory_length);
  // The directory's leading count byte is 2: one entry per index chunk.
  EXPECT_EQ(directory[0], 2);
  const auto dir0 = read_keyed_record<CaptureSectionKey, 2>("kryoflux", directory, 1, kKnown);
  ASSERT_TRUE(dir0);
  const auto dir1 = read_keyed_record<CaptureSectionKey, 2>("kryoflux", directory, 1 + dir0->length, kKnown);
  ASSERT_TRUE(dir1);
  EXPECT_TRUE(dir0->value.key == sections[0].first);
  EXPECT_TRUE(dir1->value.key == sections[64].first);
  // Each directory entry's first value is its chunk's offset, and the chunk starts with its entry
  // count: 64 in the first, the remaining 1 in the second.
  EXPECT_EQ(bytes[dir0->value.values[0]], 64);
  EXPECT_EQ(bytes[dir1->value.values[0]], 1);

  // A key between the chunks is searched in the first and refused there; one before every
  // section is refused from the directory alone.
  auto reads = std::make_shared<std::vector<std::uint64_t>>();
  // A memory source that records the offset of each read lets the test check which regions a
  // lookup touches.
  auto source = std::make_unique<kvtest::MemoryBackingSource>(std::make_shared<Bytes>(bytes));
  source->record_reads(reads);
  CaptureSectionReader probe(std::move(source), bytes.size(), kKnown, 1 << 20);
  CaptureSectionKey between = sections[63].first;
  // Raising the chunk number of the first chunk's last key gives a key that sorts after it but
  // before the second chunk's first key.
  between.chunk += 1;
  ASSERT_TRUE(sections[63].first < between && between < sections[64].first);
  EXPECT_EQ(refusal_of(probe.read_section(between)),
            "invalid kryoflux disk image: backing holds no section under the address asked for");
  // The footer at 24 bytes from the end is read first, then the directory, then the first chunk,
  // the one whose first key is at or below the wanted key.
  const std::vector<std::uint64_t> searched_first = {bytes.size() - 24, footer->directory_offset, dir0->value.values[0]};
  EXPECT_EQ(*reads, searched_first);
  reads->clear();
  CaptureSectionKey before = sections[0].first;
  // Swapping in the whole-capture scope makes a key that sorts before every written one, so no
  // chunk can hold it.
  before.scope = SectionScope::whole_capture();
  ASSERT_TRUE(before < sections[0].first);
  EXPECT_EQ(refusal_of(probe.read_section(before)),
            "invalid kryoflux disk image: backing holds no section under the address asked for");
  // With no directory entry at or below the key, the lookup stops after the footer and directory
  // and never reads a chunk.
  const std::vector<std::uint64_t> directory_only = {bytes.size() - 24, footer->directory_offset};
  EXPECT_EQ(*reads, directory_only);
}

TEST(FluxSections, OutOfOrderAppendsAreRefusedAndLeaveTheWriterWhole) {
  auto backing = create_layer_backing();
  ASSERT_TRUE(backing);
  OrbitSectionWriter writer(std::move(*backing));
  // Two keys that differ only in their second field, so a sorts before b.
  const OrbitSectionKey a{0, 1000, 0, 0}, b{0, 2000, 0, 0};
  ASSERT_TRUE(writer.append(a, Bytes{1, 2}));
  ASSERT_TRUE(writer.append(b, Bytes{3}));
  const std::string refused =
      "invalid kolvatine disk image: a section does not sort after the one appended before it, so the backing is not "
      "being emitted in key order";
  // Both a repeat of the last key and a key that sorts earlier are refused, so appends must
  // strictly ascend, and a refused append adds nothing.
  EXPECT_EQ(refusal_of(writer.append(b, Bytes{9, 9, 9})), refused);
  EXPECT_EQ(refusal_of(writer.append(a, Bytes{9})), refused);
  EXPECT_EQ(writer.sections(), 2u);
  const auto finished = std::move(writer).finish();
  ASSERT_TRUE(finished);
  // This reader is given the c1541 and kryoflux namespaces, which do not include the one the orbit
  // index names; it is used for the refusal at the end.
  auto reader = reader_over<OrbitSectionKey>(*finished);
  static constexpr const char* kImage[] = {"kolvatine"};
  // A budget of 64 bytes is enough for both small payloads.
  OrbitSectionReader image(backing_source(finished->backing), finished->length, kImage, 64);
  EXPECT_EQ(Bytes(image.read_section(a)->begin(), image.read_section(a)->end()), (Bytes{1, 2}));
  const auto second = image.read_section(b);
  ASSERT_TRUE(second);
  EXPECT_EQ(Bytes(second->begin(), second->end()), (Bytes{3}));
  // A reader that cannot place "kolvatine" cannot read the image's index.
  EXPECT_EQ(refusal_of(reader.read_section(a)),
            "invalid kolvatine disk image: index names the namespace kolvatine, which this reader cannot place, so "
            "the index is not the one this layer wrote");
}

TEST(FluxSections, FileFailuresAreIoErrors) {
  kvtest::TempDir dir;
  kvtest::write_file(dir / "ro", Bytes(4));
  // Opened without write access, so the writer's first write fails at the system level.
  auto read_only = os::open_existing((dir / "ro").string(), false, os::ClaimLock::None);
  ASSERT_TRUE(read_only);
  // The writer is built directly over the read-only file at position 0 instead of fresh session
  // storage.
  LocationSectionWriter writer(LayerBacking{*read_only, 0});
  const auto refused = writer.append({kTrack18, 0, 0}, Bytes{1});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().variant, ErrorVariant::Io);
  EXPECT_EQ(refused.error().category, ErrorCategory::Io);
  // The refusal carries the system's own text for the failed write.
  EXPECT_EQ(display_error(refused.error()), "failed to write a layer backing: Bad file descriptor");
  // A failed append leaves the section count at zero.
  EXPECT_EQ(writer.sections(), 0u);

  // A reader told of more bytes than the file holds meets the end of the file.
  const auto finished = write_sections<LocationSectionKey>({{{kTrack18, 0, 0}, Bytes{7}}});
  // Telling the reader ten bytes beyond the real length makes it look for the footer past the end
  // of the file.
  LocationSectionReader reader(backing_source(finished.backing), finished.length + 10, kKnown, 100);
  EXPECT_EQ(refusal_of(reader.read_section({kTrack18, 0, 0})),
            "failed to read a layer backing: unexpected end of file");
}

// Each corruption is made under a live reader that already holds a section resident; the read
// is refused with its own sentence and the resident set stays as it was.
TEST(FluxSections, CorruptionIsRefusedAndLeavesTheResidentSetAlone) {
  const LocationSectionKey target{kTrack18, 1, 0};
  const LocationSectionKey held{kTrack18, 2, 0};
  // 256 bytes of held payload give the reserved space that craft overwrites below.
  const Bytes held_payload = kvtest::random_bytes(256, 5);
  const Bytes good = file_bytes(write_sections<LocationSectionKey>({{target, {0x61, 0x62, 0x63}}, {held, held_payload}}));
  // Layout: "abc" at 0, the held payload at 3..259, its chunk at 259, then the directory.
  const std::size_t n = good.size();
  // 259 is 3 bytes of "abc" plus the 256 held bytes; the chunk's leading count byte there must be
  // 2.
  const std::size_t chunk_at = 259;
  ASSERT_EQ(good[chunk_at], 2);
  const auto footer = decode_index_footer("c1541", std::span(good).last<kIndexFooterBytes>());
  ASSERT_TRUE(footer);
  const std::size_t directory_at = footer->directory_offset;
  const std::size_t directory_length = footer->directory_length;
  // The directory names one chunk.
  ASSERT_EQ(good[directory_at], 1);

  Bytes target_key;
  target.encode(target_key);
  // The encoded key ends with its kind byte and then its chunk byte, which the cases below change
  // at key_bytes - 2.
  const std::size_t key_bytes = target_key.size();
  // Builds a key record by hand for any namespace and fraction, including forms the writer would
  // never emit, followed by no side, kind 1 and chunk 0, like the target's own key.
  auto key_with = [](std::string_view space, std::uint64_t num, std::uint64_t den) {
    Bytes b;
    put_text(b, space);
    put_varint(b, num);
    put_varint(b, den);
    b.insert(b.end(), {0x00, 0x01, 0x00});
    return b;
  };
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // Writes a chunk at byte 3 and a directory after it, over the held payload's bytes (the
  // reader never reads them again), and points the footer at the directory.
  auto craft = [&](Bytes& bytes, const Bytes& chunk, const Bytes& directory) {
    // The crafted chunk and directory must fit in the 256 held-payload bytes, so they never reach
    // the real chunk or the footer.
    ASSERT_LE(chunk.size() + directory.size(), 256u);
    std::copy(chunk.begin(), chunk.end(), bytes.begin() + 3);
    std::copy(directory.begin(), directory.end(), bytes.begin() + 3 + chunk.size());
    // The new footer points at the directory placed just after the crafted chunk.
    const auto tail = encode_index_footer({3 + chunk.size(), directory.size()});
    std::copy(tail.begin(), tail.end(), bytes.end() - 24);
  };
  // The fields that follow the target's key in the good chunk's entry, reused so a crafted chunk
  // still finds "abc" at byte 0 with the right check.
  const Bytes abc_fields = {0x00, 0x03, 0xC2, 0x83, 0x91, 0xA9, 0x03};
  auto one_entry = [&](const Bytes& key, const Bytes& fields) { return cat({{0x01}, key, fields}); };
  // A directory entry's fields for a crafted chunk: offset 3, where craft places it, and the
  // chunk's length.
  auto to_crafted = [](const Bytes& chunk) { return Bytes{0x03, static_cast<std::uint8_t>(chunk.size())}; };
  const Bytes ok_chunk = one_entry(target_key, abc_fields);
  // Ten varint bytes whose last one carries bits beyond 64.
  const Bytes ten_wide = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02};
  // A varint that is still continued at its tenth byte and only ends at an eleventh.
  const Bytes eleven = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x81, 0x00};
  const Bytes eleven_chunk = one_entry(target_key, cat({eleven, {0x03, 0x00}}));
  // A key with a zero denominator, so it states a location over zero steps.
  const Bytes zero_steps_chunk = one_entry(key_with("c1541", 3, 0), abc_fields);
  // An entry that states a section of 1000 bytes starting at byte 0, past the end of the backing.
  const Bytes long_chunk = one_entry(target_key, {0x00, 0xE8, 0x07, 0x00});
  // The chunk claims nine entries but holds one; reading the second runs out at byte 1 + 11 + 7 =
  // 19.
  const Bytes short_chunk = cat({{0x09}, key_with("c1541", 1, 1), abc_fields});
  Bytes kind_three = target_key;
  kind_three[key_bytes - 2] = 3;

  struct Case {
    std::string name;
    std::function<void(Bytes&)> corrupt;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"footer magic", [&](Bytes& b) { b[n - 24] = '2'; },
       "backing does not end in an index footer, so it was never completed"},
      {"footer version", [&](Bytes& b) { b[n - 20] = 2; },
       "backing states index version 2, which this build has no reading of"},
      {"directory past the end",
       [&](Bytes& b) {
         // Overwrites the low two bytes of the directory offset with the backing's own length, so
         // the directory starts at the end.
         b[n - 16] = static_cast<std::uint8_t>(n);
         b[n - 15] = static_cast<std::uint8_t>(n >> 8);
       },
       format_text("index points at bytes {}..+{}, which lie outside the backing's {} bytes", n, directory_length, n)},
      {"directory length overflowing", [&](Bytes& b) { std::fill(b.end() - 8, b.end(), 0xFF); },
       format_text("index points at bytes {}..+18446744073709551615, which lie outside the backing's {} bytes",
                   directory_at, n)},
      {"directory empty", [&](Bytes& b) { b[directory_at] = 0; },
       "backing holds no section under the address asked for"},
      {"directory cut inside a value", [&](Bytes& b) { b[n - 8] = 13; },
       "section ends mid-value at byte 13, so the chunk states fewer ticks than it encodes"},
      {"directory chunk length past the end", [&](Bytes& b) { b[directory_at + 14] = 0x7F; },
       format_text("index points at bytes {}..+127, which lie outside the backing's {} bytes", chunk_at, n)},
      {"directory first key after the wanted key", [&](Bytes& b) { b[directory_at + 10] = 2; },
       "backing holds no section under the address asked for"},
      {"chunk lost the key", [&](Bytes& b) { b[chunk_at + 1 + key_bytes - 2] = 0; },
       "backing holds no section under the address asked for"},
      {"chunk section past the end", [&](Bytes& b) { craft(b, long_chunk, one_entry(target_key, to_crafted(long_chunk))); },
       format_text("index points at bytes 0..+1000, which lie outside the backing's {} bytes", n)},
      {"section byte flipped", [&](Bytes& b) { b[1] ^= 0x01; },
       "section at byte 0 does not check to what the index states, so its bytes are not the ones that were "
       "written"},
      {"check wider than a CRC-32", [&](Bytes& b) { b[chunk_at + 1 + key_bytes + 6] = 0x13; },
       "index states a check wider than a CRC-32"},
      {"tenth byte out of range in the directory",
       [&](Bytes& b) { craft(b, ok_chunk, one_entry(target_key, cat({ten_wide, {0x05}}))); },
       format_text("section encodes a value wider than a tick at byte {}", 1 + key_bytes)},
      {"eleventh byte in a chunk",
       [&](Bytes& b) { craft(b, eleven_chunk, one_entry(target_key, to_crafted(eleven_chunk))); },
       format_text("section encodes a value in more than 10 bytes at byte {}, which no tick occupies", 1 + key_bytes)},
      {"unreduced fraction in the directory",
       [&](Bytes& b) { craft(b, ok_chunk, one_entry(key_with("c1541", 36, 2), to_crafted(ok_chunk))); },
       "backing states the location 36/2, which is not in the reduced form every written key carries"},
      {"zero steps in a chunk",
       [&](Bytes& b) { craft(b, zero_steps_chunk, one_entry(target_key, to_crafted(zero_steps_chunk))); },
       "backing states a location over zero steps, which is no position"},
      {"unplaced namespace",
       [&](Bytes& b) { craft(b, ok_chunk, one_entry(key_with("c1540", 18, 1), to_crafted(ok_chunk))); },
       "backing names the profile c1540, which this reader cannot place, so the backing is not the one this layer "
       "wrote"},
      {"unknown kind", [&](Bytes& b) { craft(b, ok_chunk, one_entry(kind_three, to_crafted(ok_chunk))); },
       "index states a section kind 3, which this version has no reading of"},
      {"chunk count beyond its entries",
       [&](Bytes& b) { craft(b, short_chunk, one_entry(key_with("c1541", 1, 1), to_crafted(short_chunk))); },
       "section ends mid-value at byte 19, so the chunk states fewer ticks than it encodes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh copy; the source shares this buffer, so corrupting it after the first
    // read changes what the live reader sees.
    auto bytes = std::make_shared<Bytes>(good);
    LocationSectionReader reader(std::make_unique<kvtest::MemoryBackingSource>(bytes), n, kKnown, 1 << 20);
    // Reading the held section first makes 256 bytes resident before any corruption.
    const auto first = reader.read_section(held);
    ASSERT_TRUE(first) << refusal_of(first);
    c.corrupt(*bytes);
    ASSERT_EQ(bytes->size(), n);
    // Each refusal is prefixed with the c1541 namespace named by the key being read.
    EXPECT_EQ(refusal_of(reader.read_section(target)), "invalid c1541 disk image: " + c.reason);
    EXPECT_EQ(reader.resident_sections(), 1u);
    EXPECT_EQ(reader.resident_bytes(), 256u);
    EXPECT_TRUE(reader.is_resident(held));
    EXPECT_FALSE(reader.is_resident(target));
    // The held bytes may already have been overwritten by craft, so getting the original payload
    // back shows it comes from the resident set, not from storage.
    const auto again = reader.read_section(held);
    ASSERT_TRUE(again);
    EXPECT_EQ(Bytes(again->begin(), again->end()), held_payload);
  }

  // A flipped payload byte spoils only its own section.
  auto bytes = std::make_shared<Bytes>(good);
  (*bytes)[200] ^= 0x80;
  // The flipped byte lies in the held payload region, bytes 3 to 259, so only the held section's
  // check fails.
  LocationSectionReader reader(std::make_unique<kvtest::MemoryBackingSource>(bytes), n, kKnown, 1 << 20);
  EXPECT_TRUE(reader.read_section(target));
  EXPECT_EQ(refusal_of(reader.read_section(held)),
            "invalid c1541 disk image: section at byte 3 does not check to what the index states, so its bytes are "
            "not the ones that were written");

  // Too short to hold a footer at all.
  LocationSectionReader cut(std::make_unique<kvtest::MemoryBackingSource>(std::make_shared<Bytes>(good.begin(), good.begin() + 23)), 23, kKnown, 1 << 20);
  // 23 bytes cannot hold the 24-byte footer, so the read is refused before any index is read.
  EXPECT_EQ(refusal_of(cut.read_section(target)),
            "invalid c1541 disk image: backing is shorter than its own footer, so no index was ever appended");
  EXPECT_EQ(cut.resident_sections(), 0u);
}

TEST(FluxSections, BudgetEvictsTheLeastRecentlyUsed) {
  std::vector<std::pair<OrbitSectionKey, Bytes>> sections;
  // Four sections of 16 bytes each, in ascending key order.
  for (std::uint64_t r = 1; r <= 4; ++r) sections.push_back({{0, r, 0, 0}, kvtest::random_bytes(16, r)});
  const auto finished = write_sections(sections);
  static constexpr const char* kImage[] = {"kolvatine"};
  const auto& [a, b, c, d] = std::tie(sections[0].first, sections[1].first, sections[2].first, sections[3].first);

  // A section larger than the budget is served alone, and evicted by the next one.
  OrbitSectionReader small(backing_source(finished.backing), finished.length, kImage, 10);
  // The 16-byte section exceeds the 10-byte budget but is still returned and kept resident on its
  // own.
  ASSERT_TRUE(small.read_section(a));
  EXPECT_EQ(small.resident_bytes(), 16u);
  ASSERT_TRUE(small.read_section(b));
  // Reading b evicts a, so the count stays at one section of 16 bytes.
  EXPECT_EQ(small.resident_bytes(), 16u);
  EXPECT_FALSE(small.is_resident(a));
  EXPECT_TRUE(small.is_resident(b));

  // Reading A, B, A, then C evicts B, the least recently used.
  OrbitSectionReader pair(backing_source(finished.backing), finished.length, kImage, 32);
  // Rereading a makes b the least recently used, so reading c evicts b.
  for (const auto* key : {&a, &b, &a, &c}) ASSERT_TRUE(pair.read_section(*key));
  EXPECT_TRUE(pair.is_resident(a));
  EXPECT_FALSE(pair.is_resident(b));
  EXPECT_TRUE(pair.is_resident(c));
  // After a, b, a, c, the order of last use is a then c; reading d evicts a.
  ASSERT_TRUE(pair.read_section(d));
  EXPECT_FALSE(pair.is_resident(a));
}

// Random reads against a plain map, and the resident set against a straightforward model of
// least-recently-used eviction, for budgets from one section's worth to everything.
TEST(FluxSections, ResidentBudgetHoldsUnderRandomReads) {
  std::mt19937_64 rng(99);
  std::vector<std::pair<LocationSectionKey, Bytes>> sections;
  std::map<LocationSectionKey, Bytes> plain;
  for (std::uint64_t track = 1; track <= 10; ++track) {
    for (std::uint8_t kind = 0; kind <= 2; ++kind) {
      // Each track and kind gets one to three chunks, so the count of sections varies with the
      // seed.
      for (std::uint64_t chunk = 0; chunk < 1 + rng() % 3; ++chunk) {
        const LocationSectionKey key{{"c1541", {track, 1}, std::nullopt}, kind, chunk};
        // Payloads run from empty up to 199 bytes.
        sections.push_back({key, kvtest::random_bytes(rng() % 200, rng())});
        plain[key] = sections.back().second;
      }
    }
  }
  const auto finished = write_sections(sections);
  std::uint64_t all = 0;
  for (const auto& [key, payload] : sections) all += payload.size();
  // Budgets range from one byte, below nearly every payload, past the total of all payloads, where
  // nothing is ever evicted.
  for (const std::uint64_t budget : {std::uint64_t{1}, std::uint64_t{199}, std::uint64_t{400}, all / 4, all / 2, all - 1, all, all * 2}) {
    SCOPED_TRACE(budget);
    auto reader = reader_over<LocationSectionKey>(finished, budget);
    struct Held {
      LocationSectionKey key;
      std::uint64_t size;
      std::uint64_t stamp;
    };
    std::vector<Held> model;
    std::uint64_t clock = 0;
    // The model mirrors the expected eviction: a hit only refreshes the stamp, while a miss evicts
    // the stalest entries until the new section fits, then adds it.
    for (int i = 0; i < 2000; ++i) {
      const auto& [key, payload] = sections[rng() % sections.size()];
      const auto read = reader.read_section(key);
      ASSERT_TRUE(read) << refusal_of(read);
      ASSERT_TRUE(std::equal(read->begin(), read->end(), plain.at(key).begin(), plain.at(key).end()));
      ++clock;
      auto hit = std::find_if(model.begin(), model.end(), [&](const Held& h) { return h.key == key; });
      if (hit != model.end()) {
        hit->stamp = clock;
      } else {
        auto total = [&] {
          std::uint64_t t = 0;
          for (const Held& h : model) t += h.size;
          return t;
        };
        // The loop stops once the model is empty, so a section larger than the budget is still
        // held alone.
        while (!model.empty() && budget < total() + payload.size()) {
          model.erase(std::min_element(model.begin(), model.end(),
                                       [](const Held& x, const Held& y) { return x.stamp < y.stamp; }));
        }
        model.push_back({key, payload.size(), clock});
      }
      std::uint64_t expected_total = 0;
      for (const Held& h : model) {
        expected_total += h.size;
        ASSERT_TRUE(reader.is_resident(h.key));
      }
      ASSERT_EQ(reader.resident_sections(), model.size());
      ASSERT_EQ(reader.resident_bytes(), expected_total);
      // The resident total stays within budget unless a single oversized section is held.
      ASSERT_TRUE(expected_total <= budget || model.size() == 1);
    }
  }
}

}  // namespace
