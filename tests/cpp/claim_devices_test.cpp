// The devices and readers that stand directly on claimed files: MediumDevice and its capture,
// the read-only windows, the cached view, the probe sources, collection members and the
// buffered byte reader.
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/format_text.hpp"
#include "io/cached_device_view.hpp"
#include "io/cached_source.hpp"
#include "io/claim.hpp"
#include "io/claimed_probe_source.hpp"
#include "io/claimed_source.hpp"
#include "archive/file_range_source.hpp"
#include "io/identification_backing.hpp"
#include "durability/medium_device.hpp"
#include "archive/member_span.hpp"
#include "io/opened_file_member.hpp"
#include "io/session_storage.hpp"
#include "support.hpp"

namespace fs = std::filesystem;
using namespace kolvatine;

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Copies n bytes starting at from. No bounds check is made, so callers must keep from + n within
// bytes.
std::vector<std::uint8_t> slice(const std::vector<std::uint8_t>& bytes, std::size_t from, std::size_t n) {
  return std::vector<std::uint8_t>(bytes.begin() + from, bytes.begin() + from + n);
}

SharedFile file_with(const kvtest::TempDir& dir, const std::string& name, const std::vector<std::uint8_t>& bytes) {
  kvtest::write_file(dir / name, bytes);
  // The file is claimed read-only. On failure the test is marked failed and nullptr is returned,
  // so the rest of the test fails instead of crashing on an empty Result.
  auto file = open_claimed(dir / name, false);
  EXPECT_TRUE(file.has_value());
  return file ? *file : nullptr;
}

}  // namespace

TEST(ClaimDevices, MediumDeviceReadsWritesAndRefusesPastItsEnd) {
  kvtest::TempDir dir;
  const std::string path = dir / "disk.img";
  auto bytes = kvtest::random_bytes(100000, 1);
  kvtest::write_file(path, bytes);
  auto opened = open_medium_device(path, true);
  ASSERT_TRUE(opened.has_value());
  MediumDevice& device = *opened;
  EXPECT_EQ(device.len(), 100000u);
  EXPECT_EQ(device.mode(), AccessMode::ReadWrite);
  EXPECT_EQ(device.base(), 0u);
  EXPECT_EQ(device.claim(), device.backing());

  std::vector<std::uint8_t> buf(5000);
  ASSERT_TRUE(device.read_at(90000, buf).has_value());
  EXPECT_EQ(buf, slice(bytes, 90000, 5000));
  // A zero-length read exactly at the end is allowed.
  EXPECT_TRUE(device.read_at(100000, std::span<std::uint8_t>()).has_value());

  struct Past {
    std::uint64_t offset;
    std::size_t length;
  } past[] = {{100000, 1}, {99999, 2}, {kMax, 2}, {kMax - 1, 5000}, {kMax, 0}};
  for (const Past& p : past) {
    std::vector<std::uint8_t> b(p.length);
    auto r = device.read_at(p.offset, b);
    ASSERT_FALSE(r.has_value()) << p.offset;
    EXPECT_EQ(r.error().category, ErrorCategory::Io);
    // The message repeats the offset and length as requested, not clipped to the device.
    EXPECT_EQ(r.error().reason, format_text("read past end of '{}' (offset {}, length {})", path, p.offset, p.length));
  }

  // A write past the end grows the device; one whose end passes 2^64 is refused.
  const auto tail = kvtest::random_bytes(1000, 2);
  // 99500 + 1000 ends at 100500, so the device and the file grow by 500 bytes.
  ASSERT_TRUE(device.write_at(99500, tail).has_value());
  EXPECT_EQ(device.len(), 100500u);
  EXPECT_EQ(fs::file_size(path), 100500u);
  // Even an empty write extends the length to its offset.
  ASSERT_TRUE(device.write_at(200000, std::span<const std::uint8_t>()).has_value());
  EXPECT_EQ(device.len(), 200000u);
  // kMax - 10 + 1000 overflows, so the write is refused with the platform's file-too-large text
  // and the length stays at 200000.
  auto wrapped = device.write_at(kMax - 10, tail);
  ASSERT_FALSE(wrapped.has_value());
  EXPECT_EQ(wrapped.error().reason, format_text("write to '{}' failed: File too large", path));
  EXPECT_EQ(device.len(), 200000u);
  ASSERT_TRUE(device.flush().has_value());
  auto on_disk = kvtest::read_file(path);
  EXPECT_EQ(slice(on_disk, 99500, 1000), tail);

  ASSERT_TRUE(device.set_len(4096).has_value());
  EXPECT_EQ(device.len(), 4096u);
  EXPECT_EQ(fs::file_size(path), 4096u);
  EXPECT_EQ(device.debug_string().rfind("MediumDevice { _claim: FileHandle(", 0), 0u);
  // The doubled closing brace is format escaping for one literal brace in the expected text.
  EXPECT_NE(device.debug_string().find(format_text("base: 0, len: 4096, mode: ReadWrite, path: \"{}\", capture: None }}", path)),
            std::string::npos);
}

TEST(ClaimDevices, ReadOnlyDevicesRefuseEveryWrite) {
  kvtest::TempDir dir;
  const std::string path = dir / "disk.img";
  kvtest::write_file(path, kvtest::random_bytes(1000, 3));
  auto device = open_medium_device(path, false);
  ASSERT_TRUE(device.has_value());
  EXPECT_EQ(device->mode(), AccessMode::ReadOnly);
  const std::vector<std::uint8_t> one = {1};
  for (bool captured : {false, true}) {
    // The second pass installs a capture, which must not turn a read-only device writable.
    if (captured) device->install_capture(Capture::fresh(65536, device->len()));
    // Empty writes are refused as well, so the mode check comes before any length handling.
    for (auto data : {std::span<const std::uint8_t>(), std::span<const std::uint8_t>(one)}) {
      auto r = device->write_at(0, data);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().category, ErrorCategory::ReadOnly);
      EXPECT_EQ(r.error().reason, format_text("'{}' is open read-only; write denied", path));
    }
  }
  auto missing = open_medium_device(dir / "missing", false);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().reason,
            format_text("cannot open '{}' for reading: No such file or directory", (dir / "missing").string()));
}

TEST(ClaimDevices, ACaptureGathersWritesWithoutTouchingTheFile) {
  kvtest::TempDir dir;
  const std::string path = dir / "disk.img";
  // 197308 bytes ends 700 bytes into the fourth 65536-byte block, so the file's last block is
  // partial.
  const std::uint64_t old_len = 3 * 65536 + 700;
  auto original = kvtest::random_bytes(old_len, 4);
  kvtest::write_file(path, original);
  auto opened = open_medium_device(path, true);
  ASSERT_TRUE(opened.has_value());
  MediumDevice& device = *opened;
  device.install_capture(Capture::fresh(0, device.len()));  // a bound of 1 extent: every step spills

  std::vector<std::uint8_t> model = original;
  // model mirrors what the device should hold: bytes land at their offset, and any growth is
  // zero-filled.
  auto write = [&](std::uint64_t offset, const std::vector<std::uint8_t>& data) {
    ASSERT_TRUE(device.write_at(offset, data).has_value());
    if (model.size() < offset + data.size()) model.resize(offset + data.size(), 0);
    std::copy(data.begin(), data.end(), model.begin() + offset);
  };
  // The write covers 100 through 70100, which crosses the first 65536-byte boundary.
  write(100, kvtest::random_bytes(70000, 5));
  // The write starts at 524988, leaving a gap between the old end and the new bytes. That gap must
  // read as zeros.
  write(old_len + 5 * 65536, kvtest::random_bytes(300, 6));  // grows the device past a gap
  write(65536 * 2 + 10, kvtest::random_bytes(20, 7));
  EXPECT_EQ(device.len(), model.size());
  // The device length follows the captured writes, but the file length and the file's bytes, even
  // after flush, stay as they were.
  EXPECT_EQ(device.file_len(), old_len);
  ASSERT_TRUE(device.flush().has_value());
  EXPECT_EQ(kvtest::read_file(path), original);

  // Reads come from the capture: written bytes, the file's, and zeros between old end and new.
  std::vector<std::uint8_t> all(model.size());
  ASSERT_TRUE(device.read_at(0, all).has_value());
  EXPECT_EQ(all, model);
  std::vector<std::uint8_t> past(1);
  EXPECT_FALSE(device.read_at(model.size(), past).has_value());

  auto capture = device.take_capture();
  ASSERT_TRUE(capture.has_value());
  // Taking the capture detaches it, so the device reports the file's own length again.
  EXPECT_EQ(device.len(), old_len);
  EXPECT_EQ(kvtest::read_file(path), original);
  // Applying the capture writes its contents and its length to the file, after which the file
  // matches model byte for byte.
  ASSERT_TRUE(apply_capture(device, *capture).has_value());
  EXPECT_EQ(kvtest::read_file(path), model);
  EXPECT_EQ(device.len(), model.size());
}

TEST(ClaimDevices, ApplyingACaptureClipsToItsLength) {
  kvtest::TempDir dir;
  const std::string path = dir / "disk.img";
  auto original = kvtest::random_bytes(1000, 8);
  kvtest::write_file(path, original);
  auto device = open_medium_device(path, true);
  ASSERT_TRUE(device.has_value());
  Capture capture = Capture::fresh(1 << 20, 1000);
  // Written straight into the capture's cache, beyond the capture's length.
  kvtest::MemoryDevice zeros(std::vector<std::uint8_t>(1000, 0));
  const auto data = kvtest::random_bytes(300, 9);
  // The first write covers 900 through 1200 and crosses the capture's length of 1000. The second
  // lies wholly beyond it.
  ASSERT_TRUE(capture.cache.write(zeros, 900, data).has_value());
  ASSERT_TRUE(capture.cache.write(zeros, 70000, data).has_value());
  // Applying writes only up to the capture's length. The file stays at 1000 bytes and takes only
  // the first 100 written bytes.
  ASSERT_TRUE(apply_capture(*device, capture).has_value());
  auto on_disk = kvtest::read_file(path);
  ASSERT_EQ(on_disk.size(), 1000u);
  EXPECT_EQ(slice(on_disk, 900, 100), slice(data, 0, 100));
  // Bytes 0 through 899 also come out zero. The cached block was filled from the zero device, so
  // applying it replaces the file's original random bytes there.
  EXPECT_EQ(slice(on_disk, 0, 900), slice(std::vector<std::uint8_t>(900, 0), 0, 900));
}

TEST(ClaimDevices, CapturedFileViewZeroFillsAndIsNeverWritten) {
  kvtest::TempDir dir;
  auto bytes = kvtest::random_bytes(100, 10);
  SharedFile file = file_with(dir, "f", bytes);
  const std::string path = "f";
  // Traced from the reads below: a read at view offset 20 takes 30 bytes from file offset 30 and
  // zero-fills the remaining 70, within a view 200 bytes long.
  CapturedFileView view(*file, path, 10, 200, 50);
  std::vector<std::uint8_t> buf(100);
  ASSERT_TRUE(view.read_at(20, buf).has_value());
  EXPECT_EQ(slice(buf, 0, 30), slice(bytes, 30, 30));
  EXPECT_EQ(slice(buf, 30, 70), std::vector<std::uint8_t>(70, 0));
  auto w = view.write_at(0, bytes);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().reason, "the file beneath a capture is never written directly");
  EXPECT_EQ(view.len(), 200u);
  // A file shorter than the length it claims fails the read.
  CapturedFileView short_view(*file, path, 0, 500, 400);
  auto r = short_view.read_at(90, buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().reason, "read from 'f' failed: unexpected end of file");
}

TEST(ClaimDevices, ClaimedSourceIsAReadOnlyWindow) {
  kvtest::TempDir dir;
  auto bytes = kvtest::random_bytes(5000, 11);
  SharedFile file = file_with(dir, "f", bytes);
  ClaimedSource window(*file, 1000, 3000);
  std::vector<std::uint8_t> buf(3000);
  ASSERT_TRUE(window.read_at(0, buf).has_value());
  EXPECT_EQ(buf, slice(bytes, 1000, 3000));
  // The cases are a read straddling the end of the 3000-byte window, an offset that wraps, and a
  // zero-length read one past the end.
  for (auto [offset, n] : {std::pair<std::uint64_t, std::size_t>{2999, 2}, {kMax, 1}, {3001, 0}}) {
    std::vector<std::uint8_t> b(n);
    auto r = window.read_at(offset, b);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().reason, format_text("read past end of image (offset {}, length {})", offset, n));
  }
  auto w = window.write_at(0, buf);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().category, ErrorCategory::ReadOnly);
  EXPECT_EQ(w.error().reason, "a claimed identification source is read-only");
  // This window covers file bytes 4000 through 7000 of a 5000-byte file. It is accepted when
  // built, and the shortfall appears only as an end-of-file error when read.
  ClaimedSource beyond(*file, 4000, 3000);
  auto r = beyond.read_at(0, buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().reason, "read from claimed source failed: unexpected end of file");
}

namespace {

// A readable-extent check that passes only extents ending at or before held_. It stands in for a
// narrowing that a view must respect.
class RefuseFrom final : public ReadableExtentCheck {
 public:
  explicit RefuseFrom(std::uint64_t held) : held_(held) {}
  Status check_readable_extent(std::uint64_t offset, std::uint64_t length) const override {
    // The end saturates at kMax instead of wrapping, so a huge length can never look like an
    // extent ending below held_.
    const std::uint64_t end = length > kMax - offset ? kMax : offset + length;
    if (end <= held_) return {};
    return fail_io(ErrorCategory::Unavailable, "outside");
  }

 private:
  std::uint64_t held_;
};

}  // namespace

TEST(ClaimDevices, CachedDeviceViewChecksReadsAndKeepsWritesInTheCache) {
  auto bytes = kvtest::random_bytes(200000, 12);
  kvtest::MemoryDevice inner(bytes);
  SessionCache cache(4, false);
  RefuseFrom narrowing(150000);
  CachedDeviceView view(inner, cache, &narrowing);
  EXPECT_EQ(view.len(), 200000u);
  std::vector<std::uint8_t> buf(1000);
  // 149000 + 1000 ends exactly at 150000 and passes. The next read ends at 150500 and is refused.
  ASSERT_TRUE(view.read_at(149000, buf).has_value());
  EXPECT_EQ(buf, slice(bytes, 149000, 1000));
  auto refused = view.read_at(149500, buf);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().category, ErrorCategory::Unavailable);
  // Writes are not checked and do not reach the inner device.
  const auto data = kvtest::random_bytes(1000, 13);
  // The write at 180000 lies past the narrowing bound but is not checked, and flush does not push
  // it to inner.
  ASSERT_TRUE(view.write_at(180000, data).has_value());
  ASSERT_TRUE(view.flush().has_value());
  EXPECT_EQ(inner.bytes(), bytes);
  EXPECT_TRUE(cache.is_modified());
  // A second view over the same cache, with no check, reads back the written bytes. Writes
  // therefore belong to the cache, not to any one view.
  CachedDeviceView open_view(inner, cache);
  ASSERT_TRUE(open_view.read_at(180000, buf).has_value());
  EXPECT_EQ(buf, data);
}

TEST(ClaimDevices, ProbeSourcesReadThroughTheClaimOrTheSpool) {
  kvtest::TempDir dir;
  auto bytes = kvtest::random_bytes(3000, 14);
  auto spooled = kvtest::random_bytes(3000, 15);
  SharedFile file = file_with(dir, "a", bytes);
  auto spool = create_session_storage();
  ASSERT_TRUE(spool.has_value());
  ASSERT_TRUE(write_all_at(**spool, 0, spooled).has_value());

  // With no spool, reads go to the claimed file. Both sources start at offset 100 and are 2000
  // bytes long.
  ClaimedProbeSource direct(nullptr, file, 100, 2000);
  ClaimedProbeSource via_spool(*spool, file, 100, 2000);
  auto head = direct.read_prefix(512);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(*head, slice(bytes, 100, 512));
  // A prefix larger than the source is clipped to its 2000 bytes. Those bytes come from the spool
  // at offset 100, not from the file.
  auto whole = via_spool.read_prefix(1 << 20);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(*whole, slice(spooled, 100, 2000));
  std::vector<std::uint8_t> two(2);
  auto past = direct.read_at(1999, two);
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error().reason, "read past end of image (offset 1999, length 2)");

  CachedSource source(file, nullptr, 0, 3000, 65536);
  CachedProbeSource cached(source);
  EXPECT_EQ(cached.len(), 3000u);
  // Asking for 5000 bytes returns the whole 3000-byte source.
  auto all = cached.read_prefix(5000);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(*all, bytes);

  // The backing forwards reads and length to the probe source and refuses every write.
  IdentificationBacking backing(direct);
  EXPECT_EQ(backing.len(), 2000u);
  ASSERT_TRUE(backing.read_at(0, two).has_value());
  EXPECT_EQ(two, slice(bytes, 100, 2));
  auto w = backing.write_at(0, two);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().category, ErrorCategory::ReadOnly);
  EXPECT_EQ(w.error().reason, "an identification session never writes");
}

TEST(ClaimDevices, CollectionMembersReadTheirWholeSpan) {
  kvtest::TempDir dir;
  auto bytes = kvtest::random_bytes(4000, 16);
  SharedFile archive = file_with(dir, "archive.zip", bytes);
  auto spool = create_session_storage();
  ASSERT_TRUE(spool.has_value());
  auto decoded = kvtest::random_bytes(900, 17);
  ASSERT_TRUE(write_all_at(**spool, 0, decoded).has_value());

  // The member reads its size from the start of the archive file. A size of 0 yields an empty
  // result, and 4001, one past the file, fails with the member's name in the text.
  OpenedFileMember opened("track00.0.raw", archive, 4000);
  EXPECT_EQ(opened.name(), "track00.0.raw");
  EXPECT_EQ(opened.size(), 4000u);
  EXPECT_EQ(opened.read_all().value(), bytes);
  EXPECT_TRUE(OpenedFileMember("empty", archive, 0).read_all().value().empty());
  auto too_long = OpenedFileMember("long.raw", archive, 4001).read_all();
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().reason, "failed to read 'long.raw': unexpected end of file");

  // A span with no source reads from the archive at its offset. One with a spool reads the spool
  // instead, as for decoded members.
  SpanMember stored("disk/stored.raw", archive, MemberSpan{nullptr, 1000, 500});
  EXPECT_EQ(stored.name(), "disk/stored.raw");
  EXPECT_EQ(stored.size(), 500u);
  EXPECT_EQ(stored.read_all().value(), slice(bytes, 1000, 500));
  SpanMember inflated("disk/packed.raw", archive, MemberSpan{*spool, 0, 900});
  EXPECT_EQ(inflated.read_all().value(), decoded);
  // 3900 + 200 runs 100 bytes past the 4000-byte archive.
  auto short_span = SpanMember("disk/cut.raw", archive, MemberSpan{nullptr, 3900, 200}).read_all();
  ASSERT_FALSE(short_span.has_value());
  EXPECT_EQ(short_span.error().reason, "failed to read 'disk/cut.raw': unexpected end of file");
}

TEST(ClaimDevices, FileRangeSourceReadsItsWindowAndFlagsAShortFile) {
  kvtest::TempDir dir;
  auto bytes = kvtest::random_bytes(10000, 18);
  SharedFile file = file_with(dir, "f", bytes);
  HandleFile handle(file);
  auto drain = [](FileRangeSource& reader) {
    std::vector<std::uint8_t> out;
    while (auto b = reader.next_byte()) out.push_back(*b);
    return out;
  };
  // Traced from the expected bytes, the window runs from offset 123 up to offset 9000, giving 8877
  // bytes.
  FileRangeSource window(handle, 123, 9000);
  EXPECT_EQ(drain(window), slice(bytes, 123, 9000 - 123));
  EXPECT_FALSE(window.failed());
  EXPECT_EQ(window.next_byte(), std::nullopt);

  // A window past the end of the file answers the complete refills, then none, failed.
  FileRangeSource past(handle, 0, 20000);
  EXPECT_EQ(drain(past), slice(bytes, 0, 8192));
  EXPECT_TRUE(past.failed());
  EXPECT_EQ(past.next_byte(), std::nullopt);

  // An empty window ends at once, and that is not a failure.
  FileRangeSource empty(handle, 50, 50);
  EXPECT_EQ(empty.next_byte(), std::nullopt);
  EXPECT_FALSE(empty.failed());
}
