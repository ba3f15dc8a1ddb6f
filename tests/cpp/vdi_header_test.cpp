// The VDI header as parsed at open: every refusal in the order the checks run, the accepted
// limits, the probe and the declaration check.
#include <gtest/gtest.h>

#include <functional>

#include "catalog/format_registry.hpp"
#include "image/recognition.hpp"
#include "image/vdi.hpp"
#include "image/vdi_adapter.hpp"
#include "image/vdi_header.hpp"
#include "support.hpp"
#include "vdi_test_image.hpp"

namespace {

using namespace kolvatine;
using kvtest::VdiSpec;

// One refusal case: `spec` edits the builder's settings before the image is made, `bytes` then
// edits the finished file, and `category` and `reason` are what the parse must report.
struct HeaderCase {
  const char* name;
  std::function<void(VdiSpec&)> spec;
  std::function<void(std::vector<std::uint8_t>&)> bytes;  // applied after building
  ErrorCategory category;
  std::string reason;
};

// Takes the bytes by value so the in-memory device can own them; the header is parsed straight
// from that device, with no adapter or host in between.
Result<VdiHeader> parse(std::vector<std::uint8_t> bytes) {
  kvtest::MemoryDevice device(std::move(bytes));
  return parse_vdi_header(device);
}

TEST(VdiHeader, RefusalsNameTheBrokenFieldInCheckOrder) {
  // InvalidImage marks values the format itself rules out. Unsupported marks values the format
  // allows but this release does not claim: versions outside 1.0 and 1.1, the undo type, extra
  // flag bits, extra data and 128 MiB blocks.
  const ErrorCategory bad = ErrorCategory::InvalidImage;
  const ErrorCategory unsup = ErrorCategory::Unsupported;
  // No-op edits for cases that change only the spec or only the bytes.
  auto none = [](VdiSpec&) {};
  auto keep = [](std::vector<std::uint8_t>&) {};
  // Worked numbers behind the reasons: the default map sits at 512 with 16 four-byte entries, so
  // it ends at 576, one byte past a data area moved to 575. Two mapped entries put dynamic data at
  // 1024 + 2 × 4096 = 9216, against a file cut to 9215. A fixed image counts all 3 blocks whatever
  // `allocated` says, so 1024 + 3 × 4096 = 13312 exceeds the 9216 bytes left.
  const std::vector<HeaderCase> cases = {
      {"439 bytes", none, [](auto& b) { b.resize(439); }, bad, "file too small for a VDI header"},
      {"signature", none, [](auto& b) { b[64] ^= 1; }, bad, "missing VDI signature"},
      {"version 0.5", [](VdiSpec& s) { s.major = 0, s.minor = 5; }, keep, unsup,
       "unsupported VDI version 0.5 (versions 1.0 and 1.1 are supported)"},
      {"version 1.2", [](VdiSpec& s) { s.minor = 2; }, keep, unsup,
       "VDI version 1.2 is newer than this release supports (ceiling: version 1.1); refusing to touch it"},
      {"version 2.0", [](VdiSpec& s) { s.major = 2, s.minor = 0; }, keep, unsup,
       "VDI version 2.0 is newer than this release supports (ceiling: version 1.1); refusing to touch it"},
      {"header size 367", [](VdiSpec& s) { s.header_size = 367; }, keep, bad,
       "declared header size 367 is shorter than the 368 bytes version 1.1 defines"},
      {"header size 0 in 1.0", [](VdiSpec& s) { s.header_size = 0, s.minor = 0; }, keep, bad,
       "declared header size 0 is shorter than the 368 bytes version 1.0 defines"},
      {"undo type", [](VdiSpec& s) { s.image_type = 3; }, keep, unsup,
       "VDI image type 3 (undo) is outside this release's claim; the dynamically allocated, fixed and differencing "
       "types are supported"},
      {"type 5", [](VdiSpec& s) { s.image_type = 5; }, keep, bad, "VDI image type 5 is not a type the format defines"},
      {"type 0", [](VdiSpec& s) { s.image_type = 0; }, keep, bad, "VDI image type 0 is not a type the format defines"},
      {"flags 0x101", [](VdiSpec& s) { s.flags = 0x101; }, keep, unsup,
       "VDI image flags 0x00000101 carry a bit beyond this release's claim; refusing to touch the image"},
      {"flags 0x200", [](VdiSpec& s) { s.flags = 0x200; }, keep, unsup,
       "VDI image flags 0x00000200 carry a bit beyond this release's claim; refusing to touch the image"},
      {"extra data", [](VdiSpec& s) { s.extra = 16; }, keep, unsup,
       "VDI images carrying 16 bytes of extra data per block are beyond this release's claim"},
      {"block size 0", [](VdiSpec& s) { s.block_size = 0, s.disk_size = 0; }, keep, bad,
       "implausible block size 0 (the format's blocks are a power of two, 512 bytes or larger)"},
      {"block size 511", [](VdiSpec& s) { s.block_size = 511; }, keep, bad,
       "implausible block size 511 (the format's blocks are a power of two, 512 bytes or larger)"},
      {"block size 1536", [](VdiSpec& s) { s.block_size = 1536; }, keep, bad,
       "implausible block size 1536 (the format's blocks are a power of two, 512 bytes or larger)"},
      {"block size 128 MiB", [](VdiSpec& s) { s.block_size = 134217728, s.blocks = 1; }, keep, unsup,
       "block size 134217728 is past the 67108864 bytes this release claims"},
      {"allocated past blocks", [](VdiSpec& s) { s.allocated = 17; }, keep, bad,
       "the header accounts for 17 allocated blocks in an image of 16"},
      {"disk past the blocks", [](VdiSpec& s) { s.disk_size = 16 * 4096 + 1; }, keep, bad,
       "16 blocks of 4096 bytes cover 65536 bytes, short of the declared 65537-byte disk"},
      {"map over the header", [](VdiSpec& s) { s.map_offset = 471; }, keep, bad,
       "the block map at 471 overlaps the header, which ends at 472"},
      {"map past the data", [](VdiSpec& s) { s.data_offset = 512 + 63; }, keep, bad,
       "the block map ends at 576, past the data area at 575"},
      {"map past the file", [](VdiSpec& s) { s.blocks = 200, s.map_offset = 512, s.data_offset = 2048; },
       [](auto& b) { b.resize(600); }, bad, "the block map lies past the end of the file"},
      {"dynamic blocks past the file", [](VdiSpec& s) { s.map = {0, 1, kolvatine::VDI_BLOCK_FREE}, s.blocks = 3; },
       [](auto& b) { b.resize(b.size() - 1); }, bad,
       "the image declares 2 dynamically allocated block(s) ending at 9216, past the 9215-byte file"},
      {"fixed by its full count", [](VdiSpec& s) { s.image_type = 2, s.blocks = 3, s.allocated = 0; },
       [](auto& b) { b.resize(b.size() - 4096); }, bad,
       "the image declares 3 fixed block(s) ending at 13312, past the 9216-byte file"},
      {"differencing without a parent", [](VdiSpec& s) { s.image_type = 4; }, keep, bad,
       "a differencing image names no parent: its linkage identity is all zeroes"},
  };
  // Each case starts from a fresh default spec, so no edit leaks into the next case.
  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    VdiSpec spec;
    c.spec(spec);
    std::vector<std::uint8_t> bytes = kvtest::build_vdi(spec);
    // The byte edit runs after building, so truncations and a flipped signature byte reach the
    // parser exactly as written.
    c.bytes(bytes);
    Result<VdiHeader> header = parse(bytes);
    ASSERT_FALSE(header.has_value());
    // The variant is InvalidImage for every refusal; only the category tells a broken image from
    // an unsupported one.
    EXPECT_EQ(header.error().variant, ErrorVariant::InvalidImage);
    EXPECT_EQ(header.error().category, c.category);
    EXPECT_EQ(header.error().name, "vdi");
    EXPECT_EQ(header.error().rule, nullptr);
    // Every header refusal is displayed behind the same "invalid vdi disk image: " prefix.
    EXPECT_EQ(display_error(header.error()), "invalid vdi disk image: " + c.reason);
  }
}

TEST(VdiHeader, AcceptsTheLimitsAndReadsBothVersionsAlike) {
  // Each change sits just on the accepted side of a refusal above: 368 against 367, flags 0x100
  // against 0x101, block size 512 against 511, 64 MiB against 128 MiB. A disk smaller than its
  // blocks cover is accepted; only a larger one is refused.
  const std::vector<std::pair<const char*, std::function<void(VdiSpec&)>>> accepted = {
      {"header size 368", [](VdiSpec& s) { s.header_size = 368; }},
      {"flags 0x100", [](VdiSpec& s) { s.flags = 0x100; }},
      {"block size 512", [](VdiSpec& s) { s.block_size = 512; }},
      {"block size 64 MiB", [](VdiSpec& s) { s.block_size = 67108864, s.blocks = 2; }},
      {"disk smaller than its blocks", [](VdiSpec& s) { s.disk_size = 1000; }},
  };
  for (const auto& [name, change] : accepted) {
    SCOPED_TRACE(name);
    VdiSpec spec;
    change(spec);
    EXPECT_TRUE(parse(kvtest::build_vdi(spec)).has_value());
  }

  VdiSpec spec;
  // The map mixes allocated, free and zero entries, and the non-zero parent identity lets the
  // differencing check pass.
  spec.map = {2, VDI_BLOCK_FREE, 0, VDI_BLOCK_ZERO, 1};
  spec.blocks = 5;
  spec.parent = kvtest::identity(9);
  spec.image_type = 4;
  Result<VdiHeader> v11 = parse(kvtest::build_vdi(spec));
  // The same spec is rebuilt as version 1.0, so the version is the only difference between the two
  // files.
  spec.minor = 0;
  Result<VdiHeader> v10 = parse(kvtest::build_vdi(spec));
  ASSERT_TRUE(v11 && v10);
  EXPECT_EQ(v10->minor, 0u);
  // With the one expected difference patched out, equal debug forms show that both versions are
  // read into identical records.
  v10->minor = 1;
  EXPECT_EQ(debug_vdi_header(*v10), debug_vdi_header(*v11));
  EXPECT_EQ(v11->image_type, VdiImageType::Differencing);
  EXPECT_EQ(v11->block_map_offset, 512u);
  EXPECT_EQ(v11->data_offset, 1024u);
  // The disk size equals five blocks of 4096 bytes.
  EXPECT_EQ(v11->disk_size, 5u * 4096);
  EXPECT_EQ(v11->block_count, 5u);
  EXPECT_EQ(v11->parent_id, kvtest::identity(9));
}

TEST(VdiHeader, IdentityTextUsesTheGuidByteOrder) {
  VdiIdentity id{};
  for (int i = 0; i < 16; ++i) id[i] = static_cast<std::uint8_t>(i);
  // GUID order reverses the first three groups (4, 2 and 2 bytes) and keeps the last eight bytes
  // as stored, so bytes 0..15 print as 03020100-0504-0706-0809-0a0b0c0d0e0f.
  EXPECT_EQ(vdi_identity_text(id), "03020100-0504-0706-0809-0a0b0c0d0e0f");
  // Byte 3 leads the text, and it is printed in lowercase hex.
  id[3] = 0xAB;
  EXPECT_EQ(vdi_identity_text(id).substr(0, 2), "ab");
}

TEST(VdiHeader, DebugFormShowsTheRecordAndItsChain) {
  VdiSpec spec;
  spec.blocks = 2;
  // Fixing the creation identity makes the whole debug string predictable, so it can be compared
  // in full.
  spec.own = VdiIdentity{};
  std::vector<std::uint8_t> bytes = kvtest::build_vdi(spec);
  auto host = std::make_unique<kvtest::MemoryHost>(bytes);
  Result<std::unique_ptr<DiskImage>> image = vdi_adapter().open(std::move(host), std::nullopt);
  ASSERT_TRUE(image) << display_error(image.error());
  // The debug form nests the image, the Vdi record and the header; parent is None because a
  // dynamic image has no chain.
  EXPECT_EQ((*image)->debug_form(),
            "VdiImage(Vdi { device: MemoryHost, header: VdiHeader { major: 1, minor: 1, image_type: Dynamic, "
            "block_map_offset: 512, data_offset: 1024, disk_size: 8192, block_size: 4096, block_count: 2, "
            "create_id: 00000000-0000-0000-0000-000000000000, parent_id: 00000000-0000-0000-0000-000000000000 }, "
            "parent: None })");
  EXPECT_EQ((*image)->container_version(), ContainerVersion(VdiContainerVersion{1, 1}));
  EXPECT_EQ((*image)->size(), 8192u);
  // A VDI image reports neither a geometry nor a metadata snapshot.
  EXPECT_FALSE((*image)->geometry().has_value());
  EXPECT_EQ((*image)->metadata_snapshot(), nullptr);
}

// Models what a probe is given: the full size, at most the first 512 bytes, and an optional name.
ProbeInput probe_input(std::vector<std::uint8_t> bytes, std::optional<std::string> name = std::nullopt) {
  ProbeInput input;
  input.size = bytes.size();
  // The size is recorded before the head is cut, so a probe still sees the file's whole length.
  bytes.resize(std::min<std::size_t>(bytes.size(), 512));
  input.head = std::move(bytes);
  input.name = std::move(name);
  return input;
}

TEST(VdiProbe, ClaimsOnlyVersionsOneZeroAndOneOne) {
  const std::string signature = "matched 4-byte VDI signature at offset 64";
  VdiSpec spec;
  std::vector<std::uint8_t> image = kvtest::build_vdi(spec);

  ImageClaim claim = vdi_probe(probe_input(image));
  ASSERT_TRUE(std::holds_alternative<Claim>(claim));
  EXPECT_EQ(std::get<Claim>(claim).confidence, 100);
  // A matching signature and a known version give a full-confidence claim with two evidence lines.
  EXPECT_EQ(std::get<Claim>(claim).evidence, (std::vector<std::string>{signature, "recognized VDI version 1.1"}));

  spec.minor = 0;
  claim = vdi_probe(probe_input(kvtest::build_vdi(spec)));
  ASSERT_TRUE(std::holds_alternative<Claim>(claim));
  EXPECT_EQ(std::get<Claim>(claim).evidence.back(), "recognized VDI version 1.0");

  // A signature with an unclaimed version is refused rather than ignored. Confidence stays 100,
  // the signature is the only evidence, and version 0.x uses the unsupported-version reason while
  // newer versions use the newer-version reason.
  for (auto [major, minor] : {std::pair{0u, 0u}, std::pair{1u, 2u}, std::pair{3u, 1u}}) {
    spec.major = major, spec.minor = minor;
    claim = vdi_probe(probe_input(kvtest::build_vdi(spec)));
    ASSERT_TRUE(std::holds_alternative<ClaimRefusal>(claim)) << major << "." << minor;
    const ClaimRefusal& r = std::get<ClaimRefusal>(claim);
    EXPECT_EQ(r.confidence, 100);
    EXPECT_EQ(r.category, ErrorCategory::Unsupported);
    EXPECT_EQ(r.evidence, std::vector<std::string>{signature});
    EXPECT_EQ(r.reason, major == 0 ? vdi_unsupported_version_reason(0, 0) : vdi_newer_version_reason(major, minor));
  }

  // Only the head counts: 71 bytes, or a signature anywhere but 64, is no claim.
  std::vector<std::uint8_t> shortened(image.begin(), image.begin() + 71);
  // 71 bytes hold the signature at 64..67 but not the whole four-byte word at 68 that carries the
  // version.
  EXPECT_TRUE(std::holds_alternative<NoClaim>(vdi_probe(probe_input(shortened))));
  image[64] = 0;
  // A .vdi name does not rescue a missing signature; the probe judges by content alone.
  EXPECT_TRUE(std::holds_alternative<NoClaim>(vdi_probe(probe_input(image, "disk.vdi"))));
}

TEST(VdiProbe, RecognitionOpensTheImageAndDeclarationChecksTheProbe) {
  std::vector<std::uint8_t> image = kvtest::build_vdi(VdiSpec{});
  ImageRecognition recognition = recognize_image_format(content_probed_adapters(), probe_input(image));
  ASSERT_TRUE(std::holds_alternative<RecognizedClaim>(recognition));
  // The recognizer must pick the VDI adapter itself, checked by address.
  EXPECT_EQ(std::get<RecognizedClaim>(recognition).adapter, &vdi_adapter());

  Result<OpenedImage> opened =
      discover_and_open_image(content_probed_adapters(), std::make_unique<kvtest::MemoryHost>(image), std::nullopt);
  ASSERT_TRUE(opened) << display_error(opened.error());
  EXPECT_EQ(opened->format->id, "vdi");
  // The default image's 16 blocks of 4096 bytes set the opened length.
  EXPECT_EQ(opened->image->len(), 16u * 4096);

  // A declared vdi that shows no signature.
  Result<OpenedImage> declared = open_image_with(vdi_adapter(), std::make_unique<kvtest::MemoryHost>(std::vector<std::uint8_t>(1024)),
                                               "disk.vdi", "'disk.vdi'");
  ASSERT_FALSE(declared);
  EXPECT_EQ(declared.error().category, ErrorCategory::InvalidImage);
  EXPECT_EQ(declared.error().reason,
            "'disk.vdi' was declared 'vdi' and the evidence does not bear                      it: nothing in the "
            "artifact matches what a VirtualBox disk image records");

  // A version the probe refuses is refused at discovery with the probe's reason.
  VdiSpec newer;
  newer.minor = 3;
  // Minor 3 is past the 1.1 ceiling, so the probe refuses it during discovery.
  Result<OpenedImage> refused = discover_and_open_image(
      content_probed_adapters(), std::make_unique<kvtest::MemoryHost>(kvtest::build_vdi(newer)), std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().category, ErrorCategory::Unsupported);
  // Although the category is Unsupported, the text still carries the invalid-image prefix and the
  // probe's own reason.
  EXPECT_EQ(display_error(refused.error()), "invalid vdi disk image: " + vdi_newer_version_reason(1, 3));
}

}  // namespace
