// Reading qcow2 images made by qemu-img and qemu-io: every byte of the virtual disk against
// `qemu-img convert -O raw`, across versions, cluster sizes, compressed and zero clusters,
// preallocated metadata and backing chains; and the refusals of the chain.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/format_text.hpp"
#include "image/qcow2.hpp"
#include "image/qcow2_chain.hpp"
#include "image/qcow2_image.hpp"
#include "qcow2_test_support.hpp"
#include "support.hpp"

namespace {

using namespace kolvatine;
using namespace qcow2test;
namespace fs = std::filesystem;

// Reads the whole virtual disk in uneven pieces, so that reads start and end inside clusters
// and cross cluster boundaries.
std::vector<std::uint8_t> read_whole(Qcow2& image) {
  // The buffer is sized to the header's virtual size and each read fills the next subspan of it,
  // so a loop that stops early leaves the rest zero and the later comparison shows where reading
  // went wrong.
  std::vector<std::uint8_t> out(image.header.virtual_size);
  std::uint64_t at = 0;
  std::uint64_t step = 1;
  while (at < out.size()) {
    // Piece lengths vary with the step: step 1 gives 777 + 4093 = 4,870 bytes, step 2 gives 777 +
    // 8,186 = 8,963, and the modulo keeps any piece at most 300,776 bytes; the last piece is
    // clipped to what is left of the disk.
    const std::uint64_t n = std::min<std::uint64_t>(out.size() - at, 777 + step * 4093 % 300000);
    auto read = qcow2_read_at(image, at, std::span(out).subspan(at, n));
    EXPECT_TRUE(read.has_value()) << (read ? "" : display_error(read.error())) << " at " << at;
    // The first failed read ends the loop, so one fault yields one failure message rather than one
    // per remaining piece.
    if (!read) break;
    at += n;
    ++step;
  }
  return out;
}

void expect_same_as_qemu(const kvtest::TempDir& dir, const fs::path& image) {
  // qemu_raw converts the image to a temporary raw file, reads it back and removes it, so the
  // comparison is against qemu's own reading of every cluster, backing data and zero flags
  // included.
  const std::vector<std::uint8_t> oracle = qemu_raw(dir, image);
  auto opened = open_file(image);
  ASSERT_TRUE(opened.has_value()) << display_error(opened.error());
  // A size mismatch is fatal here, because the byte comparison below assumes both vectors have the
  // same length.
  ASSERT_EQ(opened->header.virtual_size, oracle.size());
  const std::vector<std::uint8_t> ours = read_whole(*opened);
  ASSERT_EQ(ours.size(), oracle.size());
  // Report the first differing byte rather than two megabyte dumps.
  const auto diff = std::mismatch(ours.begin(), ours.end(), oracle.begin());
  // The iterator distance is the offset within the virtual disk of the first byte that differs.
  EXPECT_TRUE(diff.first == ours.end()) << image.filename() << " differs at byte " << (diff.first - ours.begin());
}

TEST(Qcow2Read, MatrixOfVersionsClusterSizesAndCompression) {
  QCOW2_REQUIRE_QEMU();
  kvtest::TempDir dir;
  // Not a multiple of 2 MiB nor of 64 KiB: the last cluster is partly past the virtual size.
  const fs::path raw = dir / "disk.raw";
  // 2,097,152 + 307,200 + 3,584 = 2,407,936 bytes: a whole number of 512-byte clusters, but
  // 587.875 clusters of 4 KiB, about 36.7 of 64 KiB and 1.15 of 2 MiB.
  kvtest::write_file(raw, mixed_disk(2 * 1024 * 1024 + 300 * 1024 + 7 * 512, 11));
  // Two compat levels, four cluster sizes, and compressed or not make sixteen images, each
  // compared in full against qemu's raw conversion.
  for (const char* compat : {"0.10", "1.1"}) {
    for (const char* cluster : {"512", "4096", "65536", "2M"}) {
      for (bool compressed : {false, true}) {
        // File names encode the combination, for example v1.1-65536-c.qcow2, so the scoped trace
        // names the image that failed.
        const fs::path image = dir / format_text("v{}-{}{}.qcow2", compat, cluster, compressed ? "-c" : "");
        kvtest::run_ok(format_text("qemu-img convert {} -f raw -O qcow2 -o compat={},cluster_size={} {} {}",
                                   compressed ? "-c" : "", compat, cluster, q(raw), q(image)));
        SCOPED_TRACE(image.filename().string());
        expect_same_as_qemu(dir, image);
      }
    }
  }
}

TEST(Qcow2Read, ZeroClustersAndPreallocatedMetadata) {
  QCOW2_REQUIRE_QEMU();
  kvtest::TempDir dir;
  const fs::path zeros = dir / "zeros.qcow2";
  // compat=1.1 produces a version 3 image, the level at which L2 entries can carry the zero flag
  // that the writes below use.
  kvtest::run_ok("qemu-img create -q -f qcow2 -o compat=1.1 " + q(zeros) + " 2M");
  // Zero-flagged clusters with their host cluster kept, unmapped ones, and a zeroed range that
  // starts and ends inside clusters.
  qemu_io(zeros, {"write -P 0x5a 0 1M", "write -z 64k 64k", "write -z -u 256k 128k", "write -z 700k 100k",
                  "write -P 0x33 1536k 4k"});
  expect_same_as_qemu(dir, zeros);
  {
    // At least one zero-flagged cluster still carries its host offset: it must read as zeros.
    auto opened = open_file(zeros);
    ASSERT_TRUE(opened.has_value());
    // Guest offset 64 KiB is the start of the second cluster at the default 64 KiB cluster size,
    // the one zeroed by write -z without -u.
    auto entry = qcow2_lookup(*opened, 64 * 1024);
    ASSERT_TRUE(entry.has_value());
    // The zero flag is expected in bit 0 of the returned entry, beside a host offset that the
    // reader must not use for the data.
    EXPECT_EQ(*entry & QCOW2_ZERO, 1u);
  }

  const fs::path prealloc = dir / "prealloc.qcow2";
  // Metadata preallocation with 4 KiB clusters maps clusters that were never written; one
  // unaligned write and one at 2 MiB mix written clusters with preallocated-only ones.
  kvtest::run_ok("qemu-img create -q -f qcow2 -o preallocation=metadata,cluster_size=4096 " + q(prealloc) + " 3M");
  qemu_io(prealloc, {"write -P 0x77 5000 70000", "write -P 0x78 2M 4k"});
  expect_same_as_qemu(dir, prealloc);
}

TEST(Qcow2Read, RawBackingFileShorterThanTheImage) {
  QCOW2_REQUIRE_QEMU();
  kvtest::TempDir dir;
  // Ends inside a cluster, so one cluster straddles the parent's end.
  kvtest::write_file(dir / "base.raw", kvtest::random_bytes(1024 * 1024 + 1000, 5));
  const fs::path overlay = dir / "overlay.qcow2";
  // Creating the overlay from inside the directory records the bare name base.raw as its backing
  // file, which the reader must resolve beside the overlay.
  kvtest::run_ok("cd " + q(dir.path()) + " && qemu-img create -q -f qcow2 -b base.raw -F raw overlay.qcow2 4M");
  // The parent is 1,049,576 bytes long: the write at 3 MiB lies wholly past its end, the one at
  // 100 KiB inside it, and the zeroed 64 KiB at 512 KiB must hide the parent's bytes.
  qemu_io(overlay, {"write -P 0x11 100k 10k", "write -P 0x12 3M 64k", "write -z 512k 64k"});
  expect_same_as_qemu(dir, overlay);

  // Without the backing-format extension the parent's format is told by its first bytes.
  std::vector<std::uint8_t> bytes = kvtest::read_file(overlay);
  bool patched = false;
  // Scans 8-byte words from offset 72 through the first 4 KiB; the high four bytes of each word
  // are compared with the backing-format extension type, the low four being the extension's
  // length.
  for (std::size_t at = 72; at + 8 <= 4096; at += 8) {
    if (be64(bytes, at) >> 32 == QCOW2_BACKING_FORMAT_EXTENSION) {
      // Only the type field is replaced and the length is kept, so a reader can still step over
      // the extension's data to whatever follows it.
      put_be32(bytes, at, 0x12345678);  // an unknown extension, skipped
      patched = true;
      break;
    }
  }
  // Fails at once if no backing-format extension was found, rather than going on to test an image
  // that still names its parent's format.
  ASSERT_TRUE(patched);
  const fs::path unlabelled = dir / "unlabelled.qcow2";
  kvtest::write_file(unlabelled, bytes);
  // The oracle comes from the labelled overlay: once its parent is recognised as raw, the
  // unlabelled copy must read exactly the same bytes.
  const std::vector<std::uint8_t> oracle = qemu_raw(dir, overlay);
  auto opened = open_file(unlabelled);
  ASSERT_TRUE(opened.has_value()) << display_error(opened.error());
  EXPECT_FALSE(opened->header.backing_format.has_value());
  ASSERT_TRUE(opened->backing.has_value());
  // With no declared format, probing the parent's first bytes must pick the raw-parent
  // alternative.
  EXPECT_TRUE(std::holds_alternative<Qcow2RawParent>(*opened->backing));
  EXPECT_EQ(read_whole(*opened), oracle);
}

TEST(Qcow2Read, BackingChainThreeDeep) {
  QCOW2_REQUIRE_QEMU();
  kvtest::TempDir dir;
  // The sub directory separates a parent name resolved beside the image that names it from one
  // resolved beside the top image or the working directory.
  fs::create_directory(dir / "sub");
  kvtest::write_file(dir / "seed.raw", mixed_disk(2 * 1024 * 1024, 3));
  kvtest::run_ok("qemu-img convert -q -f raw -O qcow2 -o cluster_size=4096 " + q(dir / "seed.raw") + " " +
                 q(dir / "sub" / "base.qcow2"));
  // The middle names its parent relative to its own directory; the top names the middle by an
  // absolute path.
  kvtest::run_ok("cd " + q(dir / "sub") + " && qemu-img create -q -f qcow2 -b base.qcow2 -F qcow2 mid.qcow2 3M");
  // Top uses 64 KiB clusters, base 4 KiB and mid qemu-img's default, so one top cluster maps onto
  // clusters of different sizes in its ancestors.
  kvtest::run_ok("qemu-img create -q -f qcow2 -o cluster_size=65536 -b " + q(dir / "sub" / "mid.qcow2") +
                 " -F qcow2 " + q(dir / "top.qcow2") + " 3M");
  // Mid's data and zeros sit under top's, so some reads fall through top to mid and some through
  // both to base, while top's zeroed 64 KiB at 1 MiB hides whatever lies beneath.
  qemu_io(dir / "sub" / "mid.qcow2", {"write -P 0x21 10k 100k", "write -z 300k 20k", "write -P 0x22 2100k 8k"});
  qemu_io(dir / "top.qcow2", {"write -P 0x31 50k 20k", "write -z 1M 64k", "write -P 0x32 2400k 600k"});
  expect_same_as_qemu(dir, dir / "top.qcow2");

  auto opened = open_file(dir / "top.qcow2");
  ASSERT_TRUE(opened.has_value());
  // Each backing is expected as the qcow2-parent alternative holding an opened Qcow2, so the chain
  // is walked by dereferencing: top, mid, then base with no backing at all.
  ASSERT_TRUE(opened->backing && std::holds_alternative<Qcow2Parent>(*opened->backing));
  const Qcow2& mid = *std::get<Qcow2Parent>(*opened->backing);
  ASSERT_TRUE(mid.backing && std::holds_alternative<Qcow2Parent>(*mid.backing));
  EXPECT_FALSE(std::get<Qcow2Parent>(*mid.backing)->backing.has_value());
}

TEST(Qcow2Read, ReadBoundsAndCompressedClusterFaults) {
  QCOW2_REQUIRE_QEMU();
  kvtest::TempDir dir;
  const fs::path raw = dir / "disk.raw";
  kvtest::write_file(raw, mixed_disk(256 * 1024, 9));
  const fs::path image = dir / "c.qcow2";
  kvtest::run_ok("qemu-img convert -c -f raw -O qcow2 " + q(raw) + " " + q(image));
  {
    auto opened = open_file(image);
    ASSERT_TRUE(opened.has_value());
    // Reading the very last byte succeeds, while a two-byte read from the same offset runs one
    // byte past the end and must fail.
    std::vector<std::uint8_t> last(1);
    EXPECT_TRUE(qcow2_read_at(*opened, 256 * 1024 - 1, last).has_value());
    std::vector<std::uint8_t> sentinel(2, 0xEE);
    auto past = qcow2_read_at(*opened, 256 * 1024 - 1, sentinel);
    ASSERT_FALSE(past.has_value());
    EXPECT_EQ(past.error(), qcow2_error(ErrorCategory::InvalidImage, "read past the end of the virtual disk"));
    // The buffer still holds 0xEE, so a refused read writes nothing, not even the one byte that
    // lay inside the disk.
    EXPECT_EQ(sentinel, std::vector<std::uint8_t>(2, 0xEE));
  }
  // Overwrite the start of the first compressed cluster's stream with a reserved block type.
  std::uint64_t host = 0;
  {
    auto opened = open_file(image);
    ASSERT_TRUE(opened.has_value());
    // The text run at 64 KiB compresses; the noise before it is stored as it is.
    auto entry = qcow2_lookup(*opened, 64 * 1024);
    ASSERT_TRUE(entry.has_value());
    ASSERT_TRUE(*entry & QCOW2_COMPRESSED);
    // For compressed L2 entries the host offset occupies the low 70 - cluster_bits bits; with the
    // default cluster_bits of 16 that is the low 54 bits, the bits above holding the compressed
    // length and the flags.
    host = *entry & ((1ULL << (70 - opened->header.cluster_bits)) - 1);
  }
  // The damage goes straight into the file at the stream's host offset, and the image is reopened
  // afterwards so nothing read before the patch is reused.
  patch_file(image, host, std::vector<std::uint8_t>(16, 0xFF));
  auto opened = open_file(image);
  ASSERT_TRUE(opened.has_value());
  std::vector<std::uint8_t> buffer(512);
  // The read starts 1,000 bytes into the damaged cluster and must surface the decompression
  // failure as an error instead of returning bytes.
  auto read = qcow2_read_at(*opened, 64 * 1024 + 1000, buffer);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), qcow2_error(ErrorCategory::InvalidImage, "corrupt compressed cluster"));
}

// Builds a chain c0 <- c1 <- ... <- c{n-1} of small qcow2 images; answers the last one.
fs::path make_chain(const kvtest::TempDir& dir, int n) {
  // c0 has no backing file; each later image names the previous one by a bare relative name in the
  // same directory, and all are 1 MiB.
  kvtest::run_ok("cd " + q(dir.path()) + " && qemu-img create -q -f qcow2 c0.qcow2 1M");
  for (int i = 1; i < n; ++i)
    kvtest::run_ok(format_text("cd {} && qemu-img create -q -f qcow2 -b c{}.qcow2 -F qcow2 c{}.qcow2 1M",
                               q(dir.path()), i - 1, i));
  // The newest image, c{n-1}, is the top of the chain with n - 1 ancestors below it.
  return dir / format_text("c{}.qcow2", n - 1);
}

TEST(Qcow2Chain, SixteenFilesOpenAndTheSeventeenthIsRefusedBeforeItIsOpened) {
  QCOW2_REQUIRE_QEMU();
  kvtest::TempDir dir;
  // Seventeen images, c0 to c16.
  make_chain(dir, 17);
  std::vector<std::string> reconciled;
  // The callback only records each parent's file name and succeeds, so the open goes on and the
  // order of the calls can be checked.
  auto record = [&](const std::string& path) -> Status {
    reconciled.push_back(fs::path(path).filename().string());
    return {};
  };
  // c15 with its fifteen ancestors is a chain of sixteen files, the most that opens; the callback
  // runs for the fifteen parents but not for the top image.
  auto sixteen = open_file(dir / "c15.qcow2", record);
  ASSERT_TRUE(sixteen.has_value()) << display_error(sixteen.error());
  // Each parent is reconciled before it is opened, in chain order.
  ASSERT_EQ(reconciled.size(), 15u);
  EXPECT_EQ(reconciled.front(), "c14.qcow2");
  EXPECT_EQ(reconciled.back(), "c0.qcow2");

  reconciled.clear();
  // c16 makes seventeen files: the fifteen parents c15 down to c1 are reconciled, and the limit is
  // hit before c0, the seventeenth, is reconciled or opened.
  auto seventeen = open_file(dir / "c16.qcow2", record);
  ASSERT_FALSE(seventeen.has_value());
  EXPECT_EQ(seventeen.error(),
            qcow2_error(ErrorCategory::Unsupported,
                        "the backing chain runs past the 16 files this release claims; refusing to open it partway"));
  EXPECT_EQ(reconciled.size(), 15u);  // c0 was never reached

  // A reconcile that fails ends the open with its own error.
  auto refused = open_file(dir / "c2.qcow2", [](const std::string& path) -> Status {
    return fail_io(ErrorCategory::Locked, "journal beside " + fs::path(path).filename().string());
  });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), Error::io(ErrorCategory::Locked, "journal beside c1.qcow2"));
}

TEST(Qcow2Chain, RefusalsOfTheChain) {
  QCOW2_REQUIRE_QEMU();
  kvtest::TempDir dir;
  const std::string d = q(dir.path());
  // A loop of two, and an image that names itself.
  kvtest::run_ok("cd " + d + " && qemu-img create -q -f qcow2 a.qcow2 1M && qemu-img create -q -f qcow2 b.qcow2 1M");
  // rebase -u rewrites only the backing name without reading any data, which lets two existing
  // images be pointed at each other and one at itself.
  kvtest::run_ok("cd " + d + " && qemu-img rebase -u -b b.qcow2 -F qcow2 a.qcow2 && "
                 "qemu-img rebase -u -b a.qcow2 -F qcow2 b.qcow2");
  kvtest::run_ok("cd " + d + " && qemu-img create -q -f qcow2 self.qcow2 1M && "
                 "qemu-img rebase -u -b self.qcow2 -F qcow2 self.qcow2");
  // A missing parent, a parent in a capitalised format, a FIFO and a directory as parents.
  kvtest::run_ok("cd " + d + " && qemu-img create -q -f raw gone.raw 1M && "
                 "qemu-img create -q -f qcow2 -b gone.raw -F raw orphan.qcow2 1M && rm gone.raw");
  kvtest::run_ok("cd " + d + " && qemu-img create -q -f raw p.raw 1M && "
                 "qemu-img create -q -f qcow2 -b p.raw -F raw caps.qcow2 1M && "
                 "qemu-img create -q -f qcow2 -b p.raw -F raw fifo.qcow2 1M && "
                 "qemu-img create -q -f qcow2 -b p.raw -F raw dir.qcow2 1M");
  kvtest::run_ok("cd " + d + " && mkfifo pipe.raw && mkdir folder.raw");
  // fifo and dir first got the same valid raw parent and are now pointed at a FIFO and a
  // directory, while caps keeps p.raw and has its format name patched below.
  kvtest::run_ok("cd " + d + " && qemu-img rebase -u -b pipe.raw -F raw fifo.qcow2 && "
                 "qemu-img rebase -u -b folder.raw -F raw dir.qcow2");
  {
    std::vector<std::uint8_t> bytes = kvtest::read_file(dir / "caps.qcow2");
    // The first occurrence of raw after the 72-byte fixed header within the first 4 KiB is
    // rewritten in capitals; the expected error shows it is the format name that changes.
    const std::string text(bytes.begin(), bytes.begin() + 4096);
    const std::size_t at = text.find(std::string("raw", 3), 72);
    ASSERT_NE(at, std::string::npos);
    bytes[at] = 'R', bytes[at + 1] = 'A', bytes[at + 2] = 'W';
    kvtest::write_file(dir / "caps.qcow2", bytes);
  }

  struct Case {
    const char* image;
    Error expected;
  };
  // Errors for cycles and for missing or non-regular parents carry absolute paths built from the
  // temporary directory, so they compare equal to the resolved paths the chain reports.
  const std::vector<Case> cases = {
      {"a.qcow2", qcow2_error(ErrorCategory::InvalidImage,
                              format_text("the backing chain cycles: '{}' is already a member", (dir / "a.qcow2").string()))},
      {"self.qcow2",
       qcow2_error(ErrorCategory::InvalidImage,
                   format_text("the backing chain cycles: '{}' is already a member", (dir / "self.qcow2").string()))},
      {"orphan.qcow2",
       Error::io(ErrorCategory::NotFound,
                 format_text("backing file 'gone.raw' of '{}' does not exist (resolved to '{}')",
                             (dir / "orphan.qcow2").string(), (dir / "gone.raw").string()))},
      {"caps.qcow2", qcow2_error(ErrorCategory::Unsupported,
                                 "backing file format 'RAW' is beyond this release's support (raw and qcow2 are claimed)")},
      {"fifo.qcow2", Error::io(ErrorCategory::Io, format_text("'{}' is not a regular file, and a backing file must be one",
                                                              (dir / "pipe.raw").string()))},
      {"dir.qcow2", Error::io(ErrorCategory::Io, format_text("'{}' is not a regular file, and a backing file must be one",
                                                             (dir / "folder.raw").string()))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image);
    auto opened = open_file(dir / c.image);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), c.expected) << display_error(opened.error());
  }

  // Without a name there is no directory to resolve a parent in.
  auto nameless = open_qcow2_chain(std::make_unique<FileHost>(dir / "orphan.qcow2"), std::nullopt);
  ASSERT_FALSE(nameless.has_value());
  EXPECT_EQ(nameless.error(),
            Error::io(ErrorCategory::Unsupported,
                      "this qcow2 declares the backing file 'gone.raw', which is resolved beside the image that names "
                      "it \u2014 and its source handle has no recoverable name, so there is no 'beside' to look in"));
  // p.raw is opened under the name of a file that does not exist; only the error category and the
  // start of the reason are pinned.
  auto missing = open_qcow2_chain(std::make_unique<FileHost>(dir / "p.raw"), (dir / "nowhere.qcow2").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().category, ErrorCategory::Io);
  EXPECT_EQ(missing.error().reason.rfind("cannot resolve '", 0), 0u);
}

TEST(Qcow2Chain, FeaturesThisReleaseDoesNotClaimAreRefusedAtOpen) {
  QCOW2_REQUIRE_QEMU();
  kvtest::TempDir dir;
  const std::string d = q(dir.path());
  // Each image turns on one feature the reader does not claim; the expected errors give the
  // incompatible feature bits as a mask, and encryption has a message of its own.
  kvtest::run_ok("cd " + d + " && qemu-img create -q -f qcow2 -o extended_l2=on ext.qcow2 1M");
  kvtest::run_ok("cd " + d + " && qemu-img create -q -f qcow2 -o data_file=ext.raw data.qcow2 1M");
  kvtest::run_ok("cd " + d + " && qemu-img create -q -f qcow2 --object secret,id=s0,data=passphrase "
                 "-o encrypt.format=aes,encrypt.key-secret=s0 enc.qcow2 1M");
  const std::vector<std::pair<const char*, Error>> cases = {
      {"ext.qcow2", qcow2_error(ErrorCategory::Unsupported,
                                "incompatible feature bits 0x10 are beyond this release's support; refusing to touch "
                                "the image")},
      {"data.qcow2", qcow2_error(ErrorCategory::Unsupported,
                                 "incompatible feature bits 0x4 are beyond this release's support; refusing to touch "
                                 "the image")},
      {"enc.qcow2", qcow2_error(ErrorCategory::Unsupported, "encrypted images are not supported")},
  };
  for (const auto& [name, expected] : cases) {
    SCOPED_TRACE(name);
    auto opened = open_file(dir / name);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), expected) << display_error(opened.error());
  }
}

}  // namespace
