// Differencing chains built by hand from the published header layout: the parent linkage by
// identity, the search beside the image and in the directory above, and the chain's refusals.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/format_text.hpp"
#include "io/probe_source.hpp"
#include "image/vdi.hpp"
#include "image/vdi_adapter.hpp"
#include "image/vdi_chain.hpp"
#include "image/backing_file.hpp"
#include "support.hpp"
#include "vdi_test_image.hpp"

namespace {

using namespace kolvatine;
using kvtest::TempDir;
using kvtest::VdiSpec;

// These are the map entry values for a block with no data of its own, which falls through to the
// parent, and for a block that reads as zeros even under a parent.
constexpr std::uint32_t FREE = VDI_BLOCK_FREE;
constexpr std::uint32_t ZERO = VDI_BLOCK_ZERO;

std::string text(const VdiIdentity& id) { return vdi_identity_text(id); }

// The base image has eight 4096-byte blocks: blocks 0 to 3 map to data blocks 0 to 3, and blocks 4
// to 7 are free. The first test's reads bear out the 0xA0 + n contents.
VdiSpec base_spec() {
  VdiSpec s;
  s.blocks = 8;
  s.own = kvtest::identity(10);
  s.map = {0, 1, 2, 3, FREE, FREE, FREE, FREE};
  return s;  // data block n holds 0xA0 + n
}

// Builds a differencing image (type 4) of eight blocks that names parent. An empty map leaves
// every block free. The two data blocks hold seed and seed + 1, so a mapped entry shows which one
// it uses: seed 0x30 gives 0x30 and 0x31.
VdiSpec child_of(const VdiIdentity& parent, std::uint8_t seed, std::vector<std::uint32_t> map = {}) {
  VdiSpec s;
  s.image_type = 4;
  s.blocks = 8;
  s.own = kvtest::identity(seed);
  s.parent = parent;
  s.map = map.empty() ? std::vector<std::uint32_t>(8, FREE) : std::move(map);
  s.data = {std::vector<std::uint8_t>(4096, seed), std::vector<std::uint8_t>(4096, seed + 1)};
  return s;
}

// Missing directories are created first, because several tests place images in subdirectories that
// do not exist yet.
void write_vdi(const std::filesystem::path& path, const VdiSpec& spec) {
  std::filesystem::create_directories(path.parent_path());
  kvtest::write_file(path, kvtest::build_vdi(spec));
}

// Opens the file the way a chain parent is opened, then hands it to the adapter together with its
// name. The name is what gives the adapter somewhere to search for parents. Errors from either
// step pass through unchanged.
Result<std::unique_ptr<DiskImage>> open_named(const std::filesystem::path& path) {
  Result<std::unique_ptr<HostDevice>> device = open_vdi_parent_file(path.string());
  if (!device) return std::unexpected(device.error());
  return vdi_adapter().open(std::move(*device), path.string());
}

// Reads the whole virtual disk in one call. A failed read is reported, but the buffer is still
// returned for comparison.
std::vector<std::uint8_t> read_all(DiskImage& image) {
  std::vector<std::uint8_t> out(image.len());
  Result<void> read = image.read_at(0, out);
  EXPECT_TRUE(read) << display_error(read.error());
  return out;
}

// Builds expected disk contents with one 4096-byte block per value: {0xA0, 0} gives 4096 bytes of
// 0xA0 followed by 4096 zeros.
std::vector<std::uint8_t> blocks(std::initializer_list<int> values) {
  std::vector<std::uint8_t> out;
  for (int v : values) out.insert(out.end(), 4096, static_cast<std::uint8_t>(v));
  return out;
}

TEST(VdiChain, AChildReadsAsItsParentOverlaidWithItsOwnBlocks) {
  TempDir dir;
  const VdiSpec base = base_spec();
  // The parent is named by its braced identity, so the derived-name search beside the child finds
  // it.
  write_vdi(dir / ("{" + text(base.own) + "}.vdi"), base);
  // Block 1 and 4 are the child's own, block 2 reads as zeros, the rest falls through.
  const VdiSpec child = child_of(base.own, 0x30, {FREE, 0, ZERO, FREE, 1, FREE, FREE, FREE});
  write_vdi(dir / "child.vdi", child);

  Result<std::unique_ptr<DiskImage>> image = open_named(dir / "child.vdi");
  ASSERT_TRUE(image) << display_error(image.error());
  // Block 0 is free and reads the parent's 0xA0. Block 1 uses entry 0, giving 0x30. Block 2 is
  // ZERO. Block 3 falls through to 0xA3. Block 4 uses entry 1, giving 0x31. Blocks 5 to 7 are free
  // in both images and read as zeros.
  EXPECT_EQ(read_all(**image), blocks({0xA0, 0x30, 0, 0xA3, 0x31, 0, 0, 0}));
  // The debug form shows that the parent was opened through the parent-file device.
  EXPECT_NE((*image)->debug_form().find("parent: Some(Vdi { device: VdiParentFile"), std::string::npos);

  // A grandchild one directory down finds the child in the directory above it by scanning, and
  // the child's own parent is found beside the child in turn.
  const VdiSpec grandchild = child_of(child.own, 0x50, {FREE, FREE, FREE, 0, FREE, FREE, FREE, FREE});
  // The grandchild sits one directory down, with no braced file for child.vdi. The search
  // therefore reaches child.vdi only by scanning the directory above.
  write_vdi(dir / "deeper" / "grandchild.vdi", grandchild);
  image = open_named(dir / "deeper" / "grandchild.vdi");
  ASSERT_TRUE(image) << display_error(image.error());
  // Only block 3 differs from the child's view: the grandchild's entry 0 holds 0x50 over the
  // parent's 0xA3.
  EXPECT_EQ(read_all(**image), blocks({0xA0, 0x30, 0, 0x50, 0x31, 0, 0, 0}));

  // A write into the grandchild allocates a block filled from the chain below it; the parents'
  // files are opened read-only and never change.
  const std::vector<std::uint8_t> child_file = kvtest::read_file(dir / "child.vdi");
  const std::uint8_t byte = 0xEE;
  // Offset 4096 + 10 lies in block 1, which is free in the grandchild, so this write needs an
  // allocation.
  Result<void> refused = (*image)->write_at(4096 + 10, std::span<const std::uint8_t>(&byte, 1));
  ASSERT_FALSE(refused);  // the grandchild itself was opened read-only here
  EXPECT_EQ(refused.error().category, ErrorCategory::ReadOnly);
  // A FileHost gives write access to the grandchild alone. Its parents are still reached through
  // the search and opened as parent files.
  auto host = std::make_unique<kvtest::FileHost>(dir / "deeper" / "grandchild.vdi");
  Result<std::unique_ptr<DiskImage>> writable = vdi_adapter().open(std::move(host), (dir / "deeper" / "grandchild.vdi").string());
  ASSERT_TRUE(writable) << display_error(writable.error());
  ASSERT_TRUE((*writable)->write_at(4096 + 10, std::span<const std::uint8_t>(&byte, 1)));
  std::vector<std::uint8_t> expected = blocks({0xA0, 0x30, 0, 0x50, 0x31, 0, 0, 0});
  // Block 1 reads as the child's 0x30 with one byte changed.
  expected[4096 + 10] = byte;
  EXPECT_EQ(read_all(**writable), expected);
  EXPECT_EQ(kvtest::read_file(dir / "child.vdi"), child_file);
}

TEST(VdiChain, ParentSearchByDerivedNameAndByDirectoryScan) {
  TempDir dir;
  const VdiSpec base = base_spec();
  const std::string id = text(base.own);
  // The child is an empty file. find_vdi_parent receives the path and the wanted identity
  // directly, so the child's contents are not needed.
  const std::string child = (dir / "img" / "child.vdi").string();
  std::filesystem::create_directories(dir / "img");
  kvtest::write_file(child, {});

  struct Case {
    const char* name;
    std::vector<std::string> files;  // relative to the temporary directory, each a copy of the parent
    std::string found;
  };
  // Each case writes its files, searches, and removes them again, so no case sees another's files.
  // The cases show the search order: everything beside the image comes first (the braced name,
  // then the bare name, then a scan), and only then the directory above.
  const std::vector<Case> cases = {
      {"braced name beside the image", {"img/{" + id + "}.vdi", "img/other.vdi"}, "img/{" + id + "}.vdi"},
      {"bare name beside the image", {"img/" + id + ".vdi", "img/other.vdi"}, "img/" + id + ".vdi"},
      {"braced name wins over the bare one", {"img/" + id + ".vdi", "img/{" + id + "}.vdi"}, "img/{" + id + "}.vdi"},
      {"scan beside the image, capital extension", {"img/BASE.VDI"}, "img/BASE.VDI"},
      {"scan of the directory above", {"base.vdi"}, "base.vdi"},
      {"beside the image before the directory above", {"base.vdi", "img/x.vdi"}, "img/x.vdi"},
      {"derived name above before a scan", {"img/x.vdi", "{" + id + "}.vdi"}, "img/x.vdi"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& f : c.files) write_vdi(dir / f, base);
    Result<std::string> found = find_vdi_parent(child, base.own);
    ASSERT_TRUE(found) << display_error(found.error());
    EXPECT_EQ(*found, (dir / c.found).string());
    for (const std::string& f : c.files) std::filesystem::remove(dir / f);
  }

  // A directory whose name ends in .vdi is no candidate, nor is a FIFO, which is never opened.
  std::filesystem::create_directories(dir / "img" / "dir.vdi");
  ASSERT_EQ(::mkfifo((dir / "img" / "pipe.vdi").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir / "img" / ("{" + id + "}.vdi")).c_str(), 0600), 0);
  write_vdi(dir / "img" / "real.vdi", base);
  Result<std::string> found = find_vdi_parent(child, base.own);
  ASSERT_TRUE(found) << display_error(found.error());
  EXPECT_EQ(*found, (dir / "img" / "real.vdi").string());
  // Peeking at the FIFO directly is refused as not a regular file.
  Result<std::optional<VdiIdentity>> pipe = peek_vdi_identity((dir / "img" / "pipe.vdi").string());
  ASSERT_FALSE(pipe);
  EXPECT_EQ(pipe.error().reason, "cannot open '" + (dir / "img" / "pipe.vdi").string() + "' for reading: not a regular file");

  // The image itself is never its own candidate, however it declares itself.
  VdiSpec self = base;
  write_vdi(dir / "self" / "me.vdi", self);
  // me.vdi declares the wanted identity and sits where a scan would look. Because it is the image
  // searched from, nothing is found.
  Result<std::string> none = find_vdi_parent((dir / "self" / "me.vdi").string(), self.own);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().category, ErrorCategory::NotFound);
}

TEST(VdiChain, SearchRefusalsNameWhatWasFoundAndWhereItLooked) {
  TempDir dir;
  const VdiSpec base = base_spec();
  const VdiIdentity wanted = base.own;
  const std::string id = text(wanted);
  const std::string child = (dir / "img" / "child.vdi").string();
  std::filesystem::create_directories(dir / "img");
  kvtest::write_file(child, {});
  const std::string img = (dir / "img").string();
  const std::string top = dir.path().string();

  // Nothing anywhere: both directories, quoted, joined by "and".
  Result<std::string> missing = find_vdi_parent(child, wanted);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().variant, ErrorVariant::Io);
  EXPECT_EQ(missing.error().category, ErrorCategory::NotFound);
  EXPECT_EQ(display_error(missing.error()), "the parent of '" + child + "' is missing: no image declaring identity " + id +
                                                " was found in '" + img + "' and '" + top + "'");

  // A candidate held by a writer cannot be examined: the search goes on and says so at the end.
  write_vdi(dir / "img" / "held.vdi", base_spec());
  // A three-byte file declares no identity and is passed over silently, unlike a candidate that
  // cannot be claimed.
  kvtest::write_file(dir / "img" / "tiny.vdi", {1, 2, 3});  // no identity at all: simply no match
  // An open-file-description write lock on held.vdi makes the claim for reading fail while the
  // search runs. The lock is closed right after, so later steps can use the file.
  const int held = ::open((dir / "img" / "held.vdi").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  ASSERT_EQ(::fcntl(held, F_OFD_SETLK, &lock), 0);
  VdiIdentity other = kvtest::identity(77);
  // Searching for an identity that no file declares lets the search run to the end and report
  // held.vdi in its refusal.
  missing = find_vdi_parent(child, other);
  ::close(held);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().reason, "the parent of '" + child + "' is missing: no image declaring identity " +
                                        text(other) + " was found in '" + img + "' and '" + top +
                                        "' (1 candidate(s) could not be examined: '" + img +
                                        "/held.vdi' (cannot claim '" + img +
                                        "/held.vdi' for reading: another process holds write access))");
  std::filesystem::remove(dir / "img" / "held.vdi");

  // A derived name that declares another identity is refused, even with the right parent elsewhere.
  VdiSpec impostor = base_spec();
  impostor.own = kvtest::identity(11);
  write_vdi(dir / "img" / ("{" + id + "}.vdi"), impostor);
  write_vdi(dir / "img" / "right.vdi", base);
  Result<std::string> wrong = find_vdi_parent(child, wanted);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().category, ErrorCategory::InvalidImage);
  EXPECT_EQ(display_error(wrong.error()), "invalid vdi disk image: '" + img + "/{" + id + "}.vdi' is named for parent " +
                                              id + " but declares identity " + text(impostor.own) +
                                              "; refusing to read it as a substitute");
  std::filesystem::remove(dir / "img" / ("{" + id + "}.vdi"));

  // Two files declaring the identity: no choice is made.
  write_vdi(dir / "img" / "copy.vdi", base);
  Result<std::string> two = find_vdi_parent(child, wanted);
  ASSERT_FALSE(two);
  EXPECT_EQ(display_error(two.error()), "invalid vdi disk image: '" + img + "' holds 2 images declaring identity " + id +
                                            "; refusing to choose between them");
}

TEST(VdiChain, ADirectoryOfMoreThan1024CandidatesIsNotSearchedPartway) {
  TempDir dir;
  // Writes 1025 empty files named f0000.vdi to f1024.vdi. Their contents do not matter, because
  // the refusal rests on how many there are.
  for (int i = 0; i < 1025; ++i) kvtest::write_file(dir / format_text("f{:04}.vdi", i), {});
  kvtest::write_file(dir / "child.vdi", {});
  Result<std::string> found = find_vdi_parent((dir / "child.vdi").string(), kvtest::identity(1));
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().category, ErrorCategory::Unsupported);
  EXPECT_EQ(found.error().reason, "'" + dir.path().string() +
                                      "' holds more than the 1024 VDI files this release searches for a parent; "
                                      "refusing to search it partway");
  // 1024 candidates are searched whole.
  std::filesystem::remove(dir / "f1024.vdi");
  found = find_vdi_parent((dir / "child.vdi").string(), kvtest::identity(1));
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().category, ErrorCategory::NotFound);
}

TEST(VdiChain, ChainRefusalsForLoopsDepthAndSubstitutes) {
  TempDir dir;
  // A differencing image naming itself is a cycle before any search.
  VdiSpec self = child_of(kvtest::identity(40), 40);
  write_vdi(dir / "self" / "self.vdi", self);
  Result<std::unique_ptr<DiskImage>> opened = open_named(dir / "self" / "self.vdi");
  ASSERT_FALSE(opened);
  EXPECT_EQ(display_error(opened.error()), "invalid vdi disk image: the differencing chain cycles: '" +
                                               (dir / "self" / "self.vdi").string() + "' names parent " +
                                               text(self.own) + ", which is already a member");

  // Two images naming each other: the second one opened closes the loop.
  const VdiSpec a = child_of(kvtest::identity(42), 41);
  const VdiSpec b = child_of(kvtest::identity(41), 42);
  write_vdi(dir / "loop" / "a.vdi", a);
  write_vdi(dir / "loop" / "b.vdi", b);
  opened = open_named(dir / "loop" / "a.vdi");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().category, ErrorCategory::InvalidImage);
  EXPECT_EQ(opened.error().reason, "the differencing chain cycles: '" + (dir / "loop" / "b.vdi").string() +
                                       "' names parent " + text(a.own) + ", which is already a member");

  // Fifteen differencing images and a base open; a sixteenth is refused.
  VdiSpec base = base_spec();
  write_vdi(dir / "deep" / "base.vdi", base);
  VdiIdentity below = base.own;
  // Each link d01 to d16 names the one below it and maps only block i % 8, to its data block 0,
  // which holds 100 + i.
  for (int i = 1; i <= 16; ++i) {
    VdiSpec link = child_of(below, static_cast<std::uint8_t>(100 + i));
    link.map = std::vector<std::uint32_t>(8, FREE);
    link.map[i % 8] = 0;
    write_vdi(dir / "deep" / format_text("d{:02}.vdi", i), link);
    below = link.own;
  }
  opened = open_named(dir / "deep" / "d15.vdi");
  ASSERT_TRUE(opened) << display_error(opened.error());
  // Each block reads from the topmost link that maps it. d08 maps block 0 (108), d09 maps block 1
  // (109), and so on up to d15, which maps block 7 (115). d01 to d07 are all covered by later
  // links.
  EXPECT_EQ(read_all(**opened), blocks({108, 109, 110, 111, 112, 113, 114, 115}));
  // The d15 chain holds the base plus 15 links, 16 files in all; d16 would make 17.
  opened = open_named(dir / "deep" / "d16.vdi");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().category, ErrorCategory::Unsupported);
  EXPECT_EQ(opened.error().reason,
            "the differencing chain runs past the 16 files this release claims; refusing to open it partway");

  // A parent replaced between the search and the open is refused as a substitute.
  write_vdi(dir / "swap" / "child.vdi", child_of(base.own, 60));
  write_vdi(dir / "swap" / "base.vdi", base);
  VdiSpec stranger = base_spec();
  stranger.own = kvtest::identity(61);
  write_vdi(dir / "elsewhere" / "stranger.vdi", stranger);
  const std::string child_path = (dir / "swap" / "child.vdi").string();
  // The opener ignores the path the search chose and always returns the stranger's file, so the
  // chain meets an identity other than the one the child names.
  const VdiParentOpener swapped = [&](const std::string&) {
    return open_vdi_parent_file((dir / "elsewhere" / "stranger.vdi").string());
  };
  // members is passed in empty for a fresh chain.
  std::vector<VdiIdentity> members;
  Result<std::unique_ptr<HostDevice>> device = open_vdi_parent_file(child_path);
  ASSERT_TRUE(device);
  Result<Vdi> chain = open_vdi_chain(std::move(*device), child_path, members, swapped);
  ASSERT_FALSE(chain);
  // The refusal names base.vdi, the path the search found, rather than the file the opener
  // returned.
  EXPECT_EQ(display_error(chain.error()), "invalid vdi disk image: '" + (dir / "swap" / "base.vdi").string() +
                                              "' declares identity " + text(stranger.own) + ", but '" + child_path +
                                              "' names parent " + text(base.own) +
                                              "; refusing to read it as a substitute");

  // A derived name that is not a VDI is answered, then refused by its own header.
  write_vdi(dir / "junk" / "child.vdi", child_of(kvtest::identity(70), 71));
  // The braced name for the parent holds 100 bytes of 0x01. The search returns it, and the open
  // then fails on the header size.
  kvtest::write_file(dir / "junk" / ("{" + text(kvtest::identity(70)) + "}.vdi"), std::vector<std::uint8_t>(100, 1));
  opened = open_named(dir / "junk" / "child.vdi");
  ASSERT_FALSE(opened);
  EXPECT_EQ(display_error(opened.error()), "invalid vdi disk image: file too small for a VDI header");
}

// A probe source over a byte vector. read_at refuses any range past the end, checking length
// against size minus offset so that offset plus length cannot overflow. read_prefix returns at
// most the bytes held.
class BytesSource final : public ProbeSource {
 public:
  explicit BytesSource(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  std::uint64_t len() const override { return bytes_.size(); }
  Status read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) override {
    if (offset > bytes_.size() || buffer.size() > bytes_.size() - offset)
      return fail_io(ErrorCategory::Io, "read past end of image");
    std::copy_n(bytes_.begin() + offset, buffer.size(), buffer.begin());
    return {};
  }
  Result<std::vector<std::uint8_t>> read_prefix(std::uint64_t n) override {
    return std::vector<std::uint8_t>(bytes_.begin(), bytes_.begin() + std::min<std::uint64_t>(n, bytes_.size()));
  }

 private:
  std::vector<std::uint8_t> bytes_;
};

TEST(VdiChain, WithoutANameOrInIdentificationAChildIsNotComposed) {
  const VdiSpec child = child_of(kvtest::identity(10), 80);
  // No name is given, so the adapter has nowhere to search and refuses the differencing image.
  Result<std::unique_ptr<DiskImage>> opened =
      vdi_adapter().open(std::make_unique<kvtest::MemoryHost>(kvtest::build_vdi(child)), std::nullopt);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().category, ErrorCategory::Unsupported);
  EXPECT_EQ(opened.error().reason, "this VDI is a differencing image naming parent " + text(kvtest::identity(10)) +
                                       ", which is searched for beside the child and in the directory above it — and "
                                       "its source handle has no recoverable name, so there is nowhere to search");

  BytesSource source(kvtest::build_vdi(child));
  std::vector<std::string> lines;
  // Identification records descriptive lines before refusing to compose the chain. The virtual
  // size of 32768 is 8 blocks of 4096 bytes.
  Result<std::vector<FilesystemFinding>> found = vdi_adapter().identify(source, lines);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().category, ErrorCategory::Unsupported);
  EXPECT_EQ(found.error().reason, "image names parent " + text(kvtest::identity(10)) +
                                      "; a standalone open does not compose the differencing chain");
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "VDI version 1.1, differencing image, virtual size 32768 bytes in 4096-byte blocks",
                       "declares parent image " + text(kvtest::identity(10))}));
}

TEST(VdiChain, DirectoryPartsFollowThePathAsGiven) {
  // Each case pairs a path with its directory part. A bare name gives an empty part, the root
  // keeps "/", and "/" and "" have none. "a//b.vdi" gives "a" despite the doubled separator, and
  // "a/b/" drops the trailing slash before taking the part.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"a/b/c.vdi", "a/b"}, {"c.vdi", ""},  {"/c.vdi", "/"}, {"/", std::nullopt},
      {"a//b.vdi", "a"},    {"a/b/", "a"},  {"./c.vdi", "."}, {"", std::nullopt},
  };
  for (const auto& [path, part] : cases) EXPECT_EQ(vdi_directory_part(path), part) << path;
  // Joining onto the root does not double the separator.
  EXPECT_EQ(vdi_join_path("/", "x.vdi"), "/x.vdi");
  EXPECT_EQ(vdi_join_path(".", "x.vdi"), "./x.vdi");

  // A bare name is searched for in "." alone.
  Result<std::string> missing = find_vdi_parent("no-such-child.vdi", kvtest::identity(90));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().reason.find("was found in '.'"), std::string::npos);
  EXPECT_EQ(missing.error().reason.find(" and "), std::string::npos);
}

}  // namespace
