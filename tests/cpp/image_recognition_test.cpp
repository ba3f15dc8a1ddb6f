// Raw and H8D images told apart by content and by declaration, with the evidence recognition keeps.
#include <gtest/gtest.h>

#include "catalog/format_registry.hpp"
#include "common/path.hpp"
#include "filesystem/filesystem_recognition.hpp"
#include "image/h8d.hpp"
#include "image/imd_adapter.hpp"
#include "image/qcow2_image.hpp"
#include "image/vdi_adapter.hpp"
#include "io/identification_backing.hpp"
#include "image/raw_image.hpp"
#include "image/recognition.hpp"
#include "support.hpp"

using namespace kolvatine;

namespace {

// A claimed file stand-in: memory bytes that can name themselves.
class MemoryHost final : public HostDevice {
 public:
  // All byte I/O is forwarded to a kvtest::MemoryDevice. Only flush is handled here, and it just
  // counts calls, so a test can check that flushing an image reaches the host underneath it.
  explicit MemoryHost(std::vector<std::uint8_t> bytes) : inner_(std::move(bytes)) {}
  std::uint64_t len() const override { return inner_.len(); }
  Status read_at(std::uint64_t o, std::span<std::uint8_t> b) override { return inner_.read_at(o, b); }
  Status write_at(std::uint64_t o, std::span<const std::uint8_t> d) override { return inner_.write_at(o, d); }
  Status flush() override {
    ++flushes;
    return {};
  }
  // RawImageIsTheArtifactByteForByte asserts this exact text inside the image's own debug form, so
  // its shape "MemoryHost { len: N }" must not drift from that expectation.
  std::string debug_form() const override { return "MemoryHost { len: " + std::to_string(len()) + " }"; }
  int flushes = 0;

 private:
  kvtest::MemoryDevice inner_;
};

// Builds a host of `size` bytes, each set to `fill`. Callers here only care about the length,
// since the probes decide by size and name. For example, host(102400) is exactly the H8D size and
// host(0) is an empty artifact.
std::unique_ptr<HostDevice> host(std::size_t size, std::uint8_t fill = 0) {
  return std::make_unique<MemoryHost>(std::vector<std::uint8_t>(size, fill));
}

// Claims whatever it is told to, as a container format probing by content would.
class FixedAdapter final : public ImageAdapter {
 public:
  // The given id becomes the descriptor's id, so recognition reports this adapter under whatever
  // id the test chose. Two adapters in one test can therefore share "vdi" while answering
  // differently.
  FixedAdapter(std::string_view id, ImageClaim answer) : answer_(std::move(answer)) {
    descriptor_.id = id;
    descriptor_.name = "fixed test format";
  }
  const FormatDescriptor& descriptor() const override { return descriptor_; }
  // The input is ignored: every probe returns the answer fixed at construction, whatever the size,
  // name or bytes.
  ImageClaim probe(const ProbeInput&) const override { return answer_; }
  Result<std::vector<FilesystemFinding>> identify(ProbeSource&, std::vector<std::string>&) const override {
    return std::vector<FilesystemFinding>{};
  }
  // A win by this adapter still yields a plain RawImage over the host, so tests that reach open
  // see the artifact byte for byte.
  Result<std::unique_ptr<DiskImage>> open(std::unique_ptr<HostDevice> d, const std::optional<std::string>&) const override {
    return std::unique_ptr<DiskImage>(std::make_unique<RawImage>(std::move(d)));
  }

 private:
  FormatDescriptor descriptor_;
  ImageClaim answer_;
};

// The head bytes are left empty, so only probes that judge by size and file name can be driven
// with this input. No artifact needs to exist.
ProbeInput input(std::uint64_t size, std::optional<std::string> name) { return ProbeInput{{}, size, std::move(name)}; }

// Flattens a claim into one comparable line. NoClaim gives "none". A Claim gives "claim C"
// followed by " | line" for each evidence line. A ClaimRefusal gives "refusal C (reason)" followed
// by its evidence the same way. For example, a Claim at 80 with one line becomes "claim 80 |
// matched expected size of 102400 bytes".
std::string describe(const ImageClaim& c) {
  if (std::holds_alternative<NoClaim>(c)) return "none";
  std::string out;
  if (const Claim* k = std::get_if<Claim>(&c)) {
    out = "claim " + std::to_string(k->confidence);
    for (const auto& l : k->evidence) out += " | " + l;
  } else {
    // NoClaim and Claim have already been ruled out here. std::get throws bad_variant_access if
    // the claim holds anything other than ClaimRefusal.
    const ClaimRefusal& r = std::get<ClaimRefusal>(c);
    out = "refusal " + std::to_string(r.confidence) + " (" + r.reason + ")";
    for (const auto& l : r.evidence) out += " | " + l;
  }
  return out;
}

}  // namespace

// Only the last path component counts, with either slash as separator. A trailing "/" or "."
// component is passed over, so "dir.h8d/" gives "h8d". A name that is all dot-prefix (".h8d"),
// ends in a dot, or is "." or ".." gives none. Only the final suffix is taken, so "a.tar.GZ" gives
// "gz".
TEST(ImageRecognition, ExtensionsAreTakenFromTheFinalComponent) {
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases = {
      {std::nullopt, std::nullopt},     {"disk.H8D", "h8d"},         {"/a/b.c/DISK.Img", "img"},
      {"C:\\x.y\\GAME.H8D", "h8d"},     {".h8d", std::nullopt},      {"dir/.h8d", std::nullopt},
      {"x.", std::nullopt},             {"..", std::nullopt},        {"a/..", std::nullopt},
      {"dir.h8d/", "h8d"},        {"a/b.H8D/.", "h8d"},        {".", std::nullopt},       {"noext", std::nullopt},     {"a.tar.GZ", "gz"},
      {"\xC3\x89T\xC3\x89.\xC3\x89X", "\xC3\x89x"},  // only A to Z change case
  };
  // The streamed name labels a failing case, and a missing name prints as "(none)".
  for (const auto& [name, ext] : cases) EXPECT_EQ(lowercase_extension(name), ext) << name.value_or("(none)");
}

// As the cases trace, the exact size alone is a claim at 80, and adding the ".h8d" extension
// raises it to 100. The extension with the wrong size becomes a refusal at 20 whose reason states
// both sizes. With neither, there is no claim. A bare ".h8d" counts as having no extension.
TEST(ImageRecognition, H8dProbeBySizeAndExtension) {
  const std::string size_line = "matched expected size of 102400 bytes";
  const std::string ext_line = "matched file extension '.h8d'";
  const std::vector<std::pair<ProbeInput, std::string>> cases = {
      {input(102400, "DISK.H8D"), "claim 100 | " + size_line + " | " + ext_line},
      {input(102400, std::nullopt), "claim 80 | " + size_line},
      {input(102400, "disk.img"), "claim 80 | " + size_line},
      {input(102400, ".h8d"), "claim 80 | " + size_line},
      {input(0, "disk.h8d"), "refusal 20 (expected 102400 bytes, found 0) | " + ext_line},
      {input(102401, "a/b.h8d"), "refusal 20 (expected 102400 bytes, found 102401) | " + ext_line},
      {input(1000, "x.bin"), "none"},
      {input(0, std::nullopt), "none"},
  };
  for (const auto& [in, expected] : cases) EXPECT_EQ(describe(h8d_probe(in)), expected) << in.size;
  // 40 cylinders × 1 side × 10 sectors × 256 bytes = 102400, the same numbers the geometry string
  // below spells out.
  EXPECT_EQ(H8D_IMAGE_BYTES, 40u * 1 * 10 * 256);
  const FormatDescriptor& d = h8d_adapter().descriptor();
  EXPECT_EQ(debug_disk_descriptor(d.geometry),
            "Some(DiskDescriptor { sector_size: 256, cylinders: 40, sides: 1, sectors_per_track: 10 })");
  EXPECT_EQ(d.id, "h8d");
  EXPECT_EQ(d.article, "flexible-5.25-hard-10");
  EXPECT_EQ(device_type_spellings(format_device_types(d)), std::vector<std::string_view>{"h17"});
  // H8D sets neither layer-block flag; the block-addressed formats in the next test set both.
  EXPECT_FALSE(d.authoritative_layer_block || d.active_layer_block);
  const FormatDescriptor& raw = raw_adapter().descriptor();
  EXPECT_EQ(debug_disk_descriptor(raw.geometry), "None");
  EXPECT_EQ(raw.name, "Raw disk image");
  // The six raw device types are spelled out individually in TheFiveDescriptors.
  EXPECT_EQ(format_device_types(raw).size(), 6u);
}

// Each row pins one descriptor: id, display name, article, device types joined by commas, and both
// layer-block flags, which are equal in every row. The last check holds that only h8d carries a
// fixed geometry.
TEST(ImageRecognition, TheFiveDescriptors) {
  struct Row {
    const FormatDescriptor* d;
    std::string id, name, article, device_types;
    bool block;
  };
  // A comma goes only between items, so a single type joins to "h17" and an empty span to "".
  auto joined = [](std::span<const std::string_view> items) {
    std::string out;
    for (std::string_view i : items) out += (out.empty() ? "" : ",") + std::string(i);
    return out;
  };
  const std::vector<Row> rows = {
      {&raw_adapter().descriptor(), "raw", "Raw disk image", "logical-block-512",
       "mbr-sector-hd,mbr-block-hd,sector-floppy,pc-3.5-hd,pc-5.25-hd,cdrom", true},
      {&qcow2_adapter().descriptor(), "qcow2", "QEMU copy-on-write disk image", "logical-block-512",
       "mbr-sector-hd,mbr-block-hd", true},
      {&vdi_adapter().descriptor(), "vdi", "VirtualBox disk image", "logical-block-512", "mbr-sector-hd,mbr-block-hd", true},
      {&h8d_adapter().descriptor(), "h8d", "Heathkit H8 H17 disk image", "flexible-5.25-hard-10", "h17", false},
      {&imd_adapter().descriptor(), "imd", "ImageDisk sector image", "flexible-5.25-soft", "h37,sector-floppy", false},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(r.d->id, r.id);
    EXPECT_EQ(r.d->name, r.name);
    EXPECT_EQ(r.d->article, r.article);
    EXPECT_EQ(joined(device_type_spellings(format_device_types(*r.d))), r.device_types);
    EXPECT_EQ(r.d->authoritative_layer_block, r.block);
    EXPECT_EQ(r.d->active_layer_block, r.block);
    EXPECT_EQ(r.d->geometry.has_value(), r.id == "h8d");
  }
}

TEST(ImageRecognition, RecognitionKeepsTheMostConfidentAnswer) {
  const FixedAdapter qcow("qcow2", Claim{{"matched the QFI magic"}, 100});
  const FixedAdapter weak("vdi", Claim{{"a weak hint"}, 30});
  const FixedAdapter zero("vdi", Claim{{"nothing much"}, 0});
  const FixedAdapter refuses("vdi", ClaimRefusal{{"header says vdi"}, "bad header", ErrorCategory::Unsupported, 90});
  const ImageAdapter* h8d = &h8d_adapter();
  {
    // A 102,400-byte disk.h8d that also carries another format's signature: a tie at 100.
    const std::vector<const ImageAdapter*> adapters = {h8d, &qcow};
    // Both answers reach 100: H8D by size plus extension, FixedAdapter by fiat. Neither wins. The
    // evidence starts with the tie line, then names each competitor followed by its own evidence
    // indented two spaces.
    const ImageRecognition r = recognize_image_format(adapters, input(102400, "disk.h8d"));
    ASSERT_TRUE(std::holds_alternative<NoWinner>(r));
    EXPECT_EQ(std::get<NoWinner>(r).evidence,
              (std::vector<std::string>{"image-format recognition is ambiguous at confidence 100",
                                        "competing format 'h8d':", "  matched expected size of 102400 bytes",
                                        "  matched file extension '.h8d'", "competing format 'qcow2':",
                                        "  matched the QFI magic"}));
  }
  {
    // H8D's refusal at 20 loses to any claim above it and beats no claim at all.
    const std::vector<const ImageAdapter*> adapters = {h8d, &weak};
    // A size of 5 with a ".h8d" name makes H8D refuse at 20. The weak claim at 30 outranks that
    // refusal, so the weak adapter itself is reported as recognised.
    const ImageRecognition r = recognize_image_format(adapters, input(5, "x.h8d"));
    ASSERT_TRUE(std::holds_alternative<RecognizedClaim>(r));
    EXPECT_EQ(std::get<RecognizedClaim>(r).adapter, &weak);
    // Against a claim at 0, the refusal at 20 is the best answer. Recognition therefore returns
    // the refusal with its reason and only its extension evidence, since the size did not match.
    const std::vector<const ImageAdapter*> alone = {h8d, &zero};
    const ImageRecognition lone = recognize_image_format(alone, input(5, "x.h8d"));
    ASSERT_TRUE(std::holds_alternative<RecognizedRefusal>(lone));
    EXPECT_EQ(std::get<RecognizedRefusal>(lone).reason, "expected 102400 bytes, found 5");
    EXPECT_EQ(std::get<RecognizedRefusal>(lone).evidence, std::vector<std::string>{"matched file extension '.h8d'"});
  }
  {
    // A refusal above every claim wins; in an ambiguity only its evidence is kept.
    const std::vector<const ImageAdapter*> adapters = {h8d, &refuses};
    // Under the name "disk.img", H8D claims only 80 on size, with no extension bonus. The refusal
    // at 90 outranks that claim, and its descriptor and error category come through unchanged.
    const ImageRecognition r = recognize_image_format(adapters, input(102400, "disk.img"));
    ASSERT_TRUE(std::holds_alternative<RecognizedRefusal>(r));
    EXPECT_EQ(std::get<RecognizedRefusal>(r).descriptor->id, "vdi");
    EXPECT_EQ(std::get<RecognizedRefusal>(r).category, ErrorCategory::Unsupported);
  }
  // A 1000-byte "x.bin" draws no answer from any content-probed adapter, so the result is a
  // NoWinner holding one line. std::get throws if anything else came back.
  const ImageRecognition none = recognize_image_format(content_probed_adapters(), input(1000, "x.bin"));
  EXPECT_EQ(std::get<NoWinner>(none).evidence, std::vector<std::string>{"no image-format signatures found"});
}

// When H8D's size matches, H8D opens whatever the name is. A ".h8d" name with the wrong size is
// refused. Anything unclaimed opens raw, including an empty "disk.img" and a 1474560-byte floppy
// image.
TEST(ImageRecognition, DiscoveryOpensByContent) {
  struct Case {
    std::size_t size;
    std::optional<std::string> name;
    std::string outcome;  // the format opened, or the refusal's text
  };
  const std::vector<Case> cases = {
      {102400, std::nullopt, "h8d"},
      {102400, "disk.img", "h8d"},
      {102400, "GAME.H8D", "h8d"},
      {102400, ".h8d", "h8d"},
      {0, "disk.h8d", "invalid h8d disk image: expected 102400 bytes, found 0"},
      {0, "disk.img", "raw"},
      {1000, std::nullopt, "raw"},
      {1474560, "floppy.img", "raw"},
  };
  for (const Case& c : cases) {
    Result<OpenedImage> opened = discover_and_open_image(content_probed_adapters(), host(c.size), c.name);
    // A refusal comes back as the open's error. Its text is the format's "invalid h8d disk image:
    // " prefix followed by the reason, with category InvalidImage and no rule attached.
    if (!opened) {
      EXPECT_EQ(display_error(opened.error()), c.outcome) << c.size;
      EXPECT_EQ(opened.error().category, ErrorCategory::InvalidImage);
      EXPECT_EQ(opened.error().rule, nullptr);
      continue;
    }
    EXPECT_EQ(opened->format->id, c.outcome) << c.size << " " << c.name.value_or("-");
    // Whichever format opened it, the image reports the full host length.
    EXPECT_EQ(opened->image->size(), c.size);
  }
  // A tie between two claims at the best confidence opens the artifact raw.
  const FixedAdapter qcow("qcow2", Claim{{"matched the QFI magic"}, 100});
  const std::vector<const ImageAdapter*> adapters = {&h8d_adapter(), &qcow};
  // Recognition here ends in NoWinner at 100, and discovery then falls back to raw instead of
  // failing.
  Result<OpenedImage> tie = discover_and_open_image(adapters, host(102400), "disk.h8d");
  ASSERT_TRUE(tie);
  EXPECT_EQ(tie->format->id, "raw");
}

// Declaring raw accepts any bytes, and declaring h8d accepts the right size under any name. With
// the wrong size, an unrelated name gets the "evidence does not bear it" refusal quoting the
// subject. A ".h8d" name instead keeps the size mismatch as the reason, because the extension
// counts as evidence.
TEST(ImageRecognition, DeclaredOpensCheckTheEvidence) {
  const std::string subject = "'/data/x.bin'";
  struct Case {
    const ImageAdapter* adapter;
    std::size_t size;
    std::optional<std::string> name;
    std::string outcome;
  };
  const ImageAdapter* raw = &raw_adapter();
  const ImageAdapter* h8d = &h8d_adapter();
  const std::vector<Case> cases = {
      {raw, 0, "x.bin", "raw"},
      {raw, 102400, "disk.h8d", "raw"},
      {h8d, 102400, "x.bin", "h8d"},
      {h8d, 102400, std::nullopt, "h8d"},
      {h8d, 1000, "x.bin",
       "invalid h8d disk image: '/data/x.bin' was declared 'h8d' and the evidence does not bear                      "
       "it: nothing in the artifact matches what a Heathkit H8 H17 disk image records"},
      {h8d, 1000, "x.h8d", "invalid h8d disk image: expected 102400 bytes, found 1000"},
  };
  for (const Case& c : cases) {
    // The subject is passed already quoted and is only used in messages, where it appears inside
    // the declaration refusal.
    Result<OpenedImage> opened = open_image_with(*c.adapter, host(c.size), c.name, subject);
    if (opened) {
      EXPECT_EQ(opened->format->id, c.outcome);
    } else {
      EXPECT_EQ(display_error(opened.error()), c.outcome);
      // Every failing case above declares h8d, so each error is named "h8d".
      EXPECT_EQ(opened.error().name, "h8d");
      EXPECT_EQ(opened.error().category, ErrorCategory::InvalidImage);
    }
  }
  // A declared qcow2 whose bytes are no qcow2 is refused by the qcow2 adapter's own check.
  const Result<OpenedImage> declared = open_image_with(qcow2_adapter(), host(512), "x.qcow2", subject);
  ASSERT_FALSE(declared);
  EXPECT_EQ(declared.error().name, "qcow2");
  EXPECT_EQ(declared.error().category, ErrorCategory::InvalidImage);
  // A declared format whose loader is no image adapter has no image to open.
  EXPECT_EQ(format_image_adapter(Format{format::Zip{}}), nullptr);
}

TEST(ImageRecognition, RawImageIsTheArtifactByteForByte) {
  // The same length and seed are drawn again further down as the expected bytes. The comparison
  // relies on random_bytes repeating its output for a given seed.
  auto device = std::make_unique<MemoryHost>(kvtest::random_bytes(102400, 3));
  // The raw pointer is taken before ownership moves into the image. It lets the test check host
  // identity and the flush count afterwards.
  MemoryHost* raw_host = device.get();
  Result<OpenedImage> opened = open_image_with(h8d_adapter(), std::move(device), "disk.h8d", "'disk.h8d'");
  ASSERT_TRUE(opened);
  DiskImage& image = *opened->image;
  EXPECT_EQ(image.debug_form(), "RawImage(MemoryHost { len: 102400 })");
  EXPECT_EQ(&image.host(), raw_host);
  // The fixed geometry travels with the descriptor, never through the image.
  EXPECT_FALSE(image.geometry());
  EXPECT_TRUE(opened->format->geometry);
  EXPECT_TRUE(image.evidence().empty());
  EXPECT_EQ(image.metadata_snapshot(), nullptr);
  EXPECT_TRUE(std::holds_alternative<NoContainerVersion>(image.container_version()));
  const std::vector<std::uint8_t> expected = kvtest::random_bytes(102400, 3);
  std::vector<std::uint8_t> got(256);
  // This reads the eighth 256-byte sector, at offset 1792, straight through to the host bytes.
  ASSERT_TRUE(image.read_at(256 * 7, got));
  EXPECT_TRUE(std::equal(got.begin(), got.end(), expected.begin() + 256 * 7));
  const std::vector<std::uint8_t> patch = {1, 2, 3};
  // A three-byte write at offset 100 goes to the host, and reading it back must return the patch.
  ASSERT_TRUE(image.write_at(100, patch));
  ASSERT_TRUE(image.read_at(100, std::span<std::uint8_t>(got.data(), 3)));
  EXPECT_EQ(std::vector<std::uint8_t>(got.begin(), got.begin() + 3), patch);
  // A two-byte read at offset 102399 runs one byte past the end. It must fail outright, not return
  // a short read.
  EXPECT_FALSE(image.read_at(102400 - 1, std::span<std::uint8_t>(got.data(), 2)));
  // Flushing the image must reach the host exactly once, as the counter shows.
  ASSERT_TRUE(image.flush());
  EXPECT_EQ(raw_host->flushes, 1);
}

namespace {

class ProbeSourceOver final : public ProbeSource {
 public:
  explicit ProbeSourceOver(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  std::uint64_t len() const override { return bytes_.size(); }
  Status read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) override {
    // The bounds test avoids computing offset + size. It first rejects an offset beyond the
    // length, then compares the buffer with what remains. For example, length 512 with offset 512
    // and one byte gives 1 > 0, which fails with "read past end of image (offset 512, length 1)",
    // the reason the last test expects.
    if (offset > bytes_.size() || buffer.size() > bytes_.size() - offset)
      return fail_io(ErrorCategory::Io, "read past end of image (offset " + std::to_string(offset) + ", length " +
                                            std::to_string(buffer.size()) + ")");
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), buffer.size(), buffer.begin());
    return {};
  }
  Result<std::vector<std::uint8_t>> read_prefix(std::uint64_t n) override {
    // The prefix is clamped to the length, so asking for more than exists returns every byte
    // without an error.
    return std::vector<std::uint8_t>(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(n, len())));
  }

 private:
  std::vector<std::uint8_t> bytes_;
};

// Answers a fixed claim, but only after proving that the device it probes refuses writes.
class FixedNamespace final : public NamespaceAdapter {
 public:
  FixedNamespace(std::string_view id, std::optional<NamespaceClaim> claim, bool fails = false)
      : id_(id), claim_(std::move(claim)), fails_(fails) {}
  std::string_view id() const override { return id_; }
  std::string_view name() const override { return "a fixed namespace"; }
  // With fails set, the probe reads one byte at offset len(), which must fail. KV_CHECK returns
  // that error from the probe, and the last test expects it to come back out of filesystem
  // recognition.
  Result<std::optional<NamespaceClaim>> probe(Device& device) const override {
    if (fails_) {
      std::array<std::uint8_t, 1> b{};
      KV_CHECK(device.read_at(device.len(), b));
    }
    // Writes through an identification device are refused.
    const std::array<std::uint8_t, 1> b{};
    // The write must fail with exactly this reason. A write that succeeds, or fails for any other
    // reason, turns the probe into an "wrote" Io error.
    const Status w = device.write_at(0, b);
    if (w || w.error().reason != "an identification session never writes") return fail_io(ErrorCategory::Io, "wrote");
    return claim_;
  }
  Result<std::unique_ptr<NamespaceCatalog>> open(Device&) const override { return fail_io(ErrorCategory::Io, "unused"); }

 private:
  // Only the view is kept, so the string passed to the constructor must outlive the adapter. The
  // string literals used here do.
  std::string_view id_;
  std::optional<NamespaceClaim> claim_;
  bool fails_;
};

}  // namespace

// Over 102400 zero bytes, H8D identification finds no filesystem and reports that in a single
// evidence line.
TEST(ImageRecognition, H8dIdentifyAndFilesystemRecognition) {
  ProbeSourceOver source(std::vector<std::uint8_t>(102400, 0));
  std::vector<std::string> lines;
  const Result<std::vector<FilesystemFinding>> found = h8d_adapter().identify(source, lines);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->empty());
  EXPECT_EQ(lines, std::vector<std::string>{"no filesystem signatures found"});

  const FixedNamespace hdos("hdos", NamespaceClaim{80, {"directory at track 9"}});
  const FixedNamespace cpm("cpm", NamespaceClaim{70, {"directory entries"}});
  const FixedNamespace rival("rival", NamespaceClaim{80, {"also plausible"}});
  const FixedNamespace broken("broken", std::nullopt, true);
  const std::vector<const NamespaceAdapter*> two = {&hdos, &cpm};
  const std::vector<const NamespaceAdapter*> tie = {&hdos, &cpm, &rival};
  const std::vector<const NamespaceAdapter*> err = {&hdos, &broken};
  // The adapters probe through the identification device, which refuses writes.
  ProbeSourceOver bytes(std::vector<std::uint8_t>(512, 0));
  // Every namespace probe below reads through this backing over 512 zero bytes, which is what
  // makes the write check and the past-end read meaningful.
  IdentificationBacking device(bytes);
  // hdos at 80 beats cpm at 70, and the winner keeps its own confidence and evidence. The
  // dereference assumes recognition succeeded.
  const FilesystemRecognition won = *recognize_filesystem_among(two, device);
  EXPECT_EQ(won.id, "hdos");
  EXPECT_EQ(won.confidence, 80);
  EXPECT_EQ(won.evidence, std::vector<std::string>{"directory at track 9"});
  // hdos and rival tie at 80, so there is no id and the confidence is 0. The evidence lists only
  // the tied pair, in the form used for image ambiguity, and cpm at 70 is left out.
  const FilesystemRecognition ambiguous = *recognize_filesystem_among(tie, device);
  EXPECT_FALSE(ambiguous.id);
  EXPECT_EQ(ambiguous.confidence, 0);
  EXPECT_EQ(ambiguous.evidence,
            (std::vector<std::string>{"filesystem recognition is ambiguous at confidence 80", "competing filesystem 'hdos':",
                                      "  directory at track 9", "competing filesystem 'rival':", "  also plausible"}));
  // The broken probe's read error ends recognition as a failure, even though hdos would have
  // claimed. Its reason carries the backing's 512-byte length.
  const Result<FilesystemRecognition> failed = recognize_filesystem_among(err, device);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().reason, "read past end of image (offset 512, length 1)");
}
