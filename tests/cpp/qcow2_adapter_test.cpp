// The qcow2 adapter in recognition, in the two opens and in identification.
#include <gtest/gtest.h>

#include "catalog/format_registry.hpp"
#include "common/format_text.hpp"
#include "image/qcow2_identify.hpp"
#include "image/qcow2_image.hpp"
#include "image/recognition.hpp"
#include "qcow2_test_support.hpp"
#include "support.hpp"

namespace {

using namespace kolvatine;
using namespace qcow2test;
namespace fs = std::filesystem;

// An in-memory ProbeSource over a whole file's bytes, so identify can be handed a qcow2 image
// without a host path or a backing chain beside it.
class BytesSource final : public ProbeSource {
 public:
  explicit BytesSource(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  std::uint64_t len() const override { return bytes_.size(); }
  Status read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) override {
    // The offset is tested first so that bytes_.size() - offset cannot wrap; comparing the length
    // against the remainder, not offset + length, keeps a huge offset from overflowing. A
    // zero-length read at offset == size succeeds.
    if (offset > bytes_.size() || buffer.size() > bytes_.size() - offset)
      return fail_io(ErrorCategory::Io, format_text("read past end of image (offset {}, length {})", offset, buffer.size()));
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), buffer.size(), buffer.begin());
    return {};
  }
  Result<std::vector<std::uint8_t>> read_prefix(std::uint64_t n) override {
    // n is clamped to the byte count, so asking for more than the file holds returns the whole
    // file rather than an error.
    return std::vector<std::uint8_t>(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(n, bytes_.size())));
  }

 private:
  std::vector<std::uint8_t> bytes_;
};

// create_args must name made.qcow2 as the output, since that is the path read back; the earlier
// image is removed first so the bytes returned are only this call's.
std::vector<std::uint8_t> qemu_image(const kvtest::TempDir& dir, const std::string& create_args) {
  const fs::path path = dir / "made.qcow2";
  fs::remove(path);
  // The cd makes relative names in create_args, such as a backing file, resolve inside dir.
  kvtest::run_ok("cd " + q(dir.path()) + " && qemu-img create -q -f qcow2 " + create_args);
  return kvtest::read_file(path);
}

TEST(Qcow2Adapter, RecognitionAndTheTwoOpens) {
  QCOW2_REQUIRE_QEMU();
  kvtest::TempDir dir;
  const std::vector<std::uint8_t> plain = qemu_image(dir, "made.qcow2 1M");

  // With a name, the name must resolve: the chain is looked for beside it.
  const std::string named = (dir / "made.qcow2").string();
  // The name points at the file qemu_image just wrote, so it resolves; the unresolvable case below
  // shows the same bytes refused when the name does not.
  auto discovered = discover_and_open_image(content_probed_adapters(), std::make_unique<MemoryHost>(plain), named);
  ASSERT_TRUE(discovered.has_value()) << display_error(discovered.error());
  EXPECT_EQ(discovered->format->id, "qcow2");
  DiskImage& image = *discovered->image;
  EXPECT_EQ(image.size(), 1024u * 1024u);
  EXPECT_EQ(image.len(), 1024u * 1024u);
  EXPECT_EQ(image.container_version(), ContainerVersion(Qcow2ContainerVersion{3}));
  EXPECT_EQ(image.geometry(), std::nullopt);
  EXPECT_TRUE(image.evidence().empty());
  const std::unique_ptr<MetadataSnapshot> snapshot = image.metadata_snapshot();
  const auto* l1 = dynamic_cast<const Qcow2L1Snapshot*>(snapshot.get());
  ASSERT_NE(l1, nullptr);
  // With 64 KiB clusters an L2 table holds 65536 / 8 = 8192 entries covering 512 MiB, so a 1 MiB
  // disk needs one L1 entry; it is 0 because nothing was written and no L2 table exists.
  EXPECT_EQ(l1->l1, std::vector<std::uint64_t>{0});
  EXPECT_EQ(image.host().debug_form(), "MemoryHost");
  // rfind(prefix, 0) == 0 is a starts-with test; only the prefix and the suffix are pinned, so the
  // header fields between them may vary.
  EXPECT_EQ(image.debug_form().rfind("Qcow2Image(Qcow2 { device: MemoryHost, header: Qcow2Header { version: 3, "
                                     "cluster_bits: 16, virtual_size: 1048576, l1_size: 1, ",
                                     0),
            0u)
      << image.debug_form();
  EXPECT_TRUE(image.debug_form().ends_with(", l1: [0], writable_checked: false, backing: None })")) << image.debug_form();

  // Declared as qcow2: the image opens; a raw artifact declared qcow2 is refused by the probe.
  auto declared = open_image_with(qcow2_adapter(), std::make_unique<MemoryHost>(plain), std::nullopt, "'a.qcow2'");
  ASSERT_TRUE(declared.has_value());
  EXPECT_EQ(declared->format->id, "qcow2");
  // 4096 zero bytes carry no magic, so a qcow2 declaration is refused instead of being opened some
  // other way.
  auto not_qcow2 = open_image_with(qcow2_adapter(), std::make_unique<MemoryHost>(std::vector<std::uint8_t>(4096, 0)), "x.bin", "'x.bin'");
  ASSERT_FALSE(not_qcow2.has_value());
  EXPECT_EQ(not_qcow2.error(),
            qcow2_error(ErrorCategory::InvalidImage,
                        "'x.bin' was declared 'qcow2' and the evidence does not bear                      it: nothing "
                        "in the artifact matches what a QEMU copy-on-write disk image records"));

  // A qcow2 header in a 40-byte file: the probe's refusal wins and refuses the discovery.
  auto tiny = discover_and_open_image(content_probed_adapters(),
                                      std::make_unique<MemoryHost>(std::vector<std::uint8_t>(plain.begin(), plain.begin() + 40)),
                                      std::nullopt);
  ASSERT_FALSE(tiny.has_value());
  EXPECT_EQ(tiny.error(), qcow2_error(ErrorCategory::InvalidImage, "file too small for a qcow2 header"));

  // A 102,400-byte disk.h8d that begins with a qcow2 header: two claims at 100, no winner.
  std::vector<std::uint8_t> h8d(plain.begin(), plain.begin() + 512);
  h8d.resize(102400);
  ProbeInput input{std::vector<std::uint8_t>(h8d.begin(), h8d.begin() + 512), 102400, "disk.h8d"};
  const ImageRecognition recognition = recognize_image_format(content_probed_adapters(), input);
  ASSERT_TRUE(std::holds_alternative<NoWinner>(recognition));
  EXPECT_EQ(std::get<NoWinner>(recognition).evidence,
            (std::vector<std::string>{"image-format recognition is ambiguous at confidence 100", "competing format 'h8d':",
                                      "  matched expected size of 102400 bytes", "  matched file extension '.h8d'",
                                      "competing format 'qcow2':", "  matched 4-byte qcow2 magic signature",
                                      "  recognized qcow2 version 3"}));
  // With the name given, the same bytes open, and the test expects them to open as raw.
  auto opened_raw = discover_and_open_image(content_probed_adapters(), std::make_unique<MemoryHost>(h8d), "disk.h8d");
  ASSERT_TRUE(opened_raw.has_value());
  EXPECT_EQ(opened_raw->format->id, "raw");
  auto unresolvable =
      discover_and_open_image(content_probed_adapters(), std::make_unique<MemoryHost>(plain), "nowhere/x.qcow2");
  ASSERT_FALSE(unresolvable.has_value());
  EXPECT_EQ(unresolvable.error(), Error::io(ErrorCategory::Io, "cannot resolve 'nowhere/x.qcow2': No such file or directory"));
}

TEST(Qcow2Adapter, IdentifyReadsTheVirtualDiskWithoutTheChain) {
  QCOW2_REQUIRE_QEMU();
  if (!kvtest::have_tool("sfdisk") || !kvtest::have_tool("mkfs.fat")) GTEST_SKIP() << "sfdisk and mkfs.fat are needed";
  kvtest::TempDir dir;
  // A labelled FAT16 primary, and an extended partition with one unlabelled FAT12 logical.
  const fs::path raw = dir / "hd.raw";
  kvtest::run_ok("truncate -s 40M " + q(raw));
  // An MBR label with a 20M primary of type 6 (FAT16), an extended partition (type 5) over the
  // rest, and an 8M logical of type 1 (FAT12) inside it.
  kvtest::run_ok("printf 'label: dos\\n,20M,6\\n,,5\\n,8M,1\\n' | sfdisk -q " + q(raw));
  const std::string layout = kvtest::run_ok("sfdisk -d " + q(raw));
  std::vector<std::pair<std::uint64_t, std::uint64_t>> parts;  // start, sectors
  // Each start= in the sfdisk dump is followed by its size=; the three entries are the primary,
  // the extended and the logical, so index 1 is the extended container and gets no filesystem.
  for (std::size_t at = layout.find("start="); at != std::string::npos; at = layout.find("start=", at + 1)) {
    const std::uint64_t start = std::stoull(layout.substr(at + 6));
    const std::uint64_t sectors = std::stoull(layout.substr(layout.find("size=", at) + 5));
    parts.emplace_back(start, sectors);
  }
  ASSERT_EQ(parts.size(), 3u);
  // mkfs.fat takes --offset in 512-byte sectors but the volume size in 1 KiB blocks, hence sectors
  // / 2.
  kvtest::run_ok(format_text("mkfs.fat -F 16 -n VOLSIXTEEN --offset={} {} {} >/dev/null 2>&1", parts[0].first, q(raw),
                             parts[0].second / 2));
  kvtest::run_ok(format_text("mkfs.fat -F 12 --offset={} {} {} >/dev/null 2>&1", parts[2].first, q(raw), parts[2].second / 2));
  kvtest::run_ok("qemu-img convert -f raw -O qcow2 " + q(raw) + " " + q(dir / "hd.qcow2"));

  BytesSource source(kvtest::read_file(dir / "hd.qcow2"));
  std::vector<std::string> lines;
  auto findings = qcow2_adapter().identify(source, lines);
  ASSERT_TRUE(findings.has_value()) << display_error(findings.error());
  // 41943040 is 40 × 1048576, the truncated raw size carried into the virtual disk.
  EXPECT_EQ(lines, (std::vector<std::string>{"qcow2 version 3, virtual size 41943040 bytes",
                                             "found 3 partition(s) in the virtual disk"}));
  // Three partitions yield two findings, since the extended container holds no volume.
  ASSERT_EQ(findings->size(), 2u);
  EXPECT_EQ((*findings)[0].id, "fat16");
  EXPECT_EQ((*findings)[0].name, "FAT16 volume 'VOLSIXTEEN'");
  EXPECT_EQ((*findings)[0].evidence, std::vector<std::string>{"FAT16 volume 'VOLSIXTEEN' in partition 1"});
  // Offsets and lengths are in bytes: the sfdisk sector counts times 512.
  EXPECT_EQ((*findings)[0].offset, parts[0].first * 512);
  EXPECT_EQ((*findings)[0].length, parts[0].second * 512);
  EXPECT_EQ((*findings)[1].id, "fat12");
  EXPECT_EQ((*findings)[1].name, "FAT12 volume");
  EXPECT_EQ((*findings)[1].evidence, std::vector<std::string>{"FAT12 volume in partition 3"});
  EXPECT_EQ((*findings)[1].confidence, 100);

  // A blank virtual disk, and an image that needs its chain.
  BytesSource blank(qemu_image(dir, "made.qcow2 1M"));
  lines.clear();
  findings = qcow2_adapter().identify(blank, lines);
  ASSERT_TRUE(findings.has_value());
  EXPECT_TRUE(findings->empty());
  EXPECT_EQ(lines, (std::vector<std::string>{"qcow2 version 3, virtual size 1048576 bytes",
                                             "virtual disk is blank (sector 0 all zero)"}));
  // -u keeps qemu-img from opening parent.raw, which does not exist, and -F raw records its format
  // in the header.
  BytesSource chained(qemu_image(dir, "-u -b parent.raw -F raw made.qcow2 1M"));
  lines.clear();
  findings = qcow2_adapter().identify(chained, lines);
  ASSERT_FALSE(findings.has_value());
  // The chain refusal comes before any line is written, which the empty lines check below
  // confirms.
  EXPECT_EQ(findings.error(),
            qcow2_error(ErrorCategory::Unsupported,
                        "image names backing file 'parent.raw'; a standalone open does not compose the backing chain"));
  EXPECT_TRUE(lines.empty());

  // Writes through the identification open pass the write path's checks and meet the device.
  auto standalone = open_qcow2_standalone(std::make_unique<Qcow2IdentificationDevice>(blank));
  ASSERT_TRUE(standalone.has_value());
  Qcow2VirtualDisk disk(*standalone);
  const std::vector<std::uint8_t> data(16, 1);
  auto written = disk.write_at(0, data);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), Error::io(ErrorCategory::ReadOnly, "an identification session never writes"));
  EXPECT_TRUE(standalone->writable_checked);
}

}  // namespace
