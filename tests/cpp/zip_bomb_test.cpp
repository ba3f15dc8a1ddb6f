// Members whose declared sizes or streams would make a reader spend without bound: refused at
// the declared size, before anything is decoded where a bound applies, and leaving nothing in
// the temporary directory.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "archive/archive_namespace.hpp"
#include "zip_test_support.hpp"

namespace fs = std::filesystem;
using namespace kolvatine;

namespace {

// A deflate stream of `chunks` MiB of zeros (one MiB less one byte at the end) whose pieces are
// fully flushed, so every MiB compresses to the same bytes and the stream is built by repeating
// them; the members' declared sizes are then written over by the case.
constexpr const char* kBombs = R"(
import struct, zlib, zipfile

def zeros_stream(mib):
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    piece = c.compress(bytes(1 << 20)) + c.flush(zlib.Z_FULL_FLUSH)
    again = c.compress(bytes(1 << 20)) + c.flush(zlib.Z_FULL_FLUSH)
    assert piece == again
    return piece * (mib - 1) + c.compress(bytes((1 << 20) - 1)) + c.flush()

def member(name, stream, declared):
    with zipfile.ZipFile(name + '.zip', 'w') as z:
        z.writestr(zipfile.ZipInfo(name), b'')
    b = bytearray(open(name + '.zip', 'rb').read())
    n = len(name)
    local, rest = b[:30 + n], b[30 + n:]
    struct.pack_into('<H', local, 8, 8)
    struct.pack_into('<II', local, 18, len(stream), declared)
    central = bytearray(rest[:rest.rfind(b'PK\x05\x06')])
    struct.pack_into('<H', central, 10, 8)
    struct.pack_into('<II', central, 20, len(stream), declared)
    end = bytearray(rest[rest.rfind(b'PK\x05\x06'):])
    struct.pack_into('<I', end, 16, len(local) + len(stream))
    open(name + '.zip', 'wb').write(bytes(local + stream + central + end))

# Four GiB of zeros, declared as such.
member('zeros.img', zeros_stream(4096), 0xFFFFFFFF)
# A stream of four GiB of zeros in a member that declares one MiB.
member('overrun.img', zeros_stream(4096), 1 << 20)
)";

}  // namespace

TEST(ZipBomb, RefusedAtTheDeclaredSizeLeavingNothingBehind) {
  kvtest::TempDir dir;
  kvtest::run_python(dir.path(), kBombs);
  kvtest::TempDir scratch;
  kvtest::ScopedTmpdir redirect(scratch.path());

  {
    kvtest::OpenedZip zeros = kvtest::open_zip_file(dir / "zeros.img.zip");
    ASSERT_TRUE(zeros.reader.has_value()) << zeros.reader.error().reason;
    ASSERT_EQ((*zeros.reader)->entries()[0].size, 0xFFFFFFFFu);
    ArchiveNamespace names(*zeros.reader, zeros.file, std::make_shared<KeptMember>());
    auto whole = names.read_file("zeros.img");
    ASSERT_FALSE(whole.has_value());
    EXPECT_EQ(whole.error().category, ErrorCategory::Unsupported);
    EXPECT_TRUE(fs::is_empty(scratch.path()));

    kvtest::OpenedZip overrun = kvtest::open_zip_file(dir / "overrun.img.zip");
    ASSERT_TRUE(overrun.reader.has_value());
    auto member = (*overrun.reader)->open_member(0);
    ASSERT_FALSE(member.has_value());
    EXPECT_EQ(member.error().reason, "failed to inflate 'overrun.img'");
    ArchiveNamespace through(*overrun.reader, overrun.file, std::make_shared<KeptMember>());
    std::vector<std::uint8_t> piece(4096);
    EXPECT_EQ(through.read_file("overrun.img").error().reason, "failed to inflate 'overrun.img'");
    EXPECT_EQ(through.read_file_at("overrun.img", 0, piece).error().reason, "failed to inflate 'overrun.img'");
  }
  EXPECT_TRUE(fs::is_empty(scratch.path()));
}
