"""Archive members held against the CRC-32 their archive states for them: a member whose bytes
were changed, whose stated CRC was changed, or whose zip directory entry points at another
member's header is refused by every verb that would answer its bytes (a read, a file source
for a load, an image discovered inside it), as zipfile and 7zz refuse it; the same archives
undamaged read as unzip and 7zz read them."""
import random
import struct
import subprocess
import zipfile
import zlib

import pytest

import kolvatine
from conftest import mtype, need, refusal, run

FLOPPY = "pc-3.5-hd"


def sample(seed, size):
    """Text, then bytes no coder can squeeze: every coder leaves those as they are (stored deflate
    blocks, uncompressed LZMA2 chunks), where one byte can be changed in place."""
    text = b"".join(b"sample line %d\n" % i for i in range(size // 30))[: size // 3]
    return text + random.Random(seed).randbytes(size - len(text))


def sibling(data):
    """Other bytes that deflate to a stream exactly as long: the same, but for a tail that no
    coder can squeeze either."""
    return data[:-100_000] + random.Random(2).randbytes(100_000)


def flip_inside(archive, content, at):
    """`archive` with the byte of `content` at `at` changed where the archive holds it as is,
    and the content as changed."""
    snippet = content[at - 32:at + 32]
    where = archive.find(snippet)
    assert where >= 0 and archive.find(snippet, where + 1) < 0, "the archive no longer holds these bytes as they are"
    damaged = bytearray(archive)
    damaged[where + 32] ^= 0x01
    changed = bytearray(content)
    changed[at] ^= 0x01
    return damaged, bytes(changed)


def nth(buf, signature, k):
    at = -1
    for _ in range(k + 1):
        at = buf.find(signature, at + 1)
    return at


def reseal_7z(buf):
    """The start header's and the plain header's CRCs made right for what the header now holds."""
    offset, size = struct.unpack_from("<QQ", buf, 12)
    struct.pack_into("<I", buf, 28, zlib.crc32(buf[32 + offset:32 + offset + size]))
    struct.pack_into("<I", buf, 8, zlib.crc32(buf[12:32]))


def restate_7z_crc(good, content, wrong):
    """A 7z archive with a plain header whose digest of `content` now reads `wrong`."""
    buf = bytearray(good)
    offset, size = struct.unpack_from("<QQ", buf, 12)
    digest = struct.pack("<I", zlib.crc32(content))
    at = buf.find(digest, 32 + offset)
    assert at >= 0 and buf.find(digest, at + 1) < 0
    buf[at:at + 4] = struct.pack("<I", wrong)
    reseal_7z(buf)
    return buf


def run_status(*args):
    """A tool run whose exit status is the answer, not a failure."""
    return subprocess.run(args, capture_output=True)


def seven_zip_test(path):
    """What `7zz t` says of the archive: its exit status and its error lines."""
    done = run_status("7zz", "t", str(path))
    said = (done.stdout + done.stderr).decode(errors="replace")
    return done.returncode, [line for line in said.splitlines() if "ERROR" in line]


def lzma_byte_that_fails_the_crc(good, name, where):
    """A changed byte of an LZMA stream that 7zz still decodes into the member, which then fails
    its CRC (rather than breaking the coding before the member's end): one near the end of the
    stream. 7zz also finds the folder's stream does not end cleanly, which the member's bytes
    do not depend on."""
    offset, _ = struct.unpack_from("<QQ", good, 12)
    for at in range(32 + offset - 1, 32 + offset - 257, -1):
        damaged = bytearray(good)
        damaged[at] ^= 0x01
        where.write_bytes(damaged)
        status, errors = seven_zip_test(where)
        if status != 0 and f"ERROR: CRC Failed : {name}" in errors:
            return damaged
    pytest.fail("no byte of the LZMA stream changes the member without breaking its coding")


A_SIZE = 600 * 512  # whole sectors, and past the size a whole read places straight into the answer


@pytest.fixture
def damaged_archives(tmp_path):
    """(archive, member, computed CRC, stated CRC, the good archive) for every damage, every
    member kind; a.bin is the damaged member, b.bin (zip only) a sound one as long."""
    need("7zz")
    need("zip")
    a = sample(1, A_SIZE)
    b = sibling(a)
    cases = []

    def keep(name, buf, computed, stated, good):
        path = tmp_path / name
        path.write_bytes(bytes(buf))
        cases.append((path, "a.bin", computed, stated, good))

    for method, kind in [(zipfile.ZIP_STORED, "zip-stored"), (zipfile.ZIP_DEFLATED, "zip-deflated")]:
        good = tmp_path / f"{kind}.zip"
        with zipfile.ZipFile(good, "w", method) as z:
            z.writestr("a.bin", a)
            z.writestr("b.bin", b)
        raw = good.read_bytes()
        central_a = nth(raw, b"PK\x01\x02", 0)
        damaged, changed = flip_inside(raw, a, A_SIZE - 1000)
        keep(f"{kind}-byte.zip", damaged, zlib.crc32(changed), zlib.crc32(a), good)
        damaged = bytearray(raw)
        struct.pack_into("<I", damaged, central_a + 16, zlib.crc32(a) ^ 0x00F0000F)
        keep(f"{kind}-crc.zip", damaged, zlib.crc32(a), zlib.crc32(a) ^ 0x00F0000F, good)
        # a's directory entry points at b's local header, whose data is as long as a's (were it
        # not, reading it as a's would already fail on its length).
        damaged = bytearray(raw)
        struct.pack_into("<I", damaged, central_a + 42, nth(raw, b"PK\x03\x04", 1))
        keep(f"{kind}-pointer.zip", damaged, zlib.crc32(b), zlib.crc32(a), good)

    (tmp_path / "a.bin").write_bytes(a)
    for coder, kind in [("copy", "7z-copy"), ("lzma", "7z-lzma"), ("lzma2", "7z-lzma2")]:
        good = tmp_path / f"{kind}.7z"
        run("7zz", "a", "-t7z", f"-m0={coder}", "-mhc=off", str(good), "a.bin", cwd=tmp_path)
        raw = good.read_bytes()
        if coder == "lzma":
            damaged = lzma_byte_that_fails_the_crc(raw, "a.bin", tmp_path / f"{kind}-byte.7z")
            decoded = run_status("7zz", "e", "-so", str(tmp_path / f"{kind}-byte.7z"), "a.bin").stdout
            assert len(decoded) == A_SIZE and decoded != a
            keep(f"{kind}-byte.7z", damaged, zlib.crc32(decoded), zlib.crc32(a), good)
        else:
            damaged, changed = flip_inside(raw, a, A_SIZE - 1000)
            keep(f"{kind}-byte.7z", damaged, zlib.crc32(changed), zlib.crc32(a), good)
        keep(f"{kind}-crc.7z", restate_7z_crc(raw, a, zlib.crc32(a) ^ 0x0F0000F0), zlib.crc32(a),
             zlib.crc32(a) ^ 0x0F0000F0, good)
    return cases


def test_the_outside_tools_refuse_every_damaged_archive(damaged_archives):
    for path, member, _, _, _ in damaged_archives:
        status, _ = seven_zip_test(path)
        assert status != 0, path.name
        if path.suffix == ".zip":
            with zipfile.ZipFile(path) as z, pytest.raises(zipfile.BadZipFile):
                z.read(member)


def test_a_member_that_fails_its_crc_is_refused_by_every_verb(damaged_archives):
    with kolvatine.Session() as s:
        for path, member, computed, stated, _ in damaged_archives:
            fmt = "zip" if path.suffix == ".zip" else "7z"
            text = f"invalid {fmt} archive: member fails its CRC ({computed:08x}, expected {stated:08x})"
            fs = s.load_discovery(kolvatine.discover_media(path, writable=False)).partition(0).filesystem()
            assert fs.stat(member).size_bytes == A_SIZE
            for verb in (lambda: fs.read_file(member), lambda: fs.get_file(member).read_at(A_SIZE - 1, 1),
                         lambda: fs.get_file(member).bytes(), lambda: fs.get_file(member).source(),
                         lambda: fs.get_file(member).discover(), lambda: fs.files(),
                         lambda: fs.read_file(member)):
                assert refusal(verb) == ("invalid-image", None, text), path.name
            if fmt == "zip":
                # The sound member beside it still reads, and loads.
                b = sibling(sample(1, A_SIZE))
                assert fs.read_file("b.bin") == b
                m = s.load_media(fs.get_file("b.bin").source(), "raw", device="sector-floppy", block_bytes=512)
                assert m.read_at(A_SIZE - 4096, 4096) == b[-4096:]


def test_the_same_archives_undamaged_read_as_the_tools_read_them(damaged_archives):
    goods = sorted({good for _, _, _, _, good in damaged_archives})
    with kolvatine.Session() as s:
        for path in goods:
            fs = s.load_discovery(kolvatine.discover_media(path, writable=False)).partition(0).filesystem()
            for f in fs.files():
                expected = run("7zz", "e", "-so", str(path), f.name).stdout
                if path.suffix == ".zip":
                    assert run("unzip", "-p", str(path), f.name).stdout == expected
                assert fs.read_file(f.name) == expected, path.name
                assert fs.get_file(f.name).read_at(1000, 5000) == expected[1000:6000], path.name
                m = s.load_media(fs.get_file(f.name).source(), "raw", device="sector-floppy", block_bytes=512)
                assert m.read_at(0, len(expected)) == expected


def test_a_zip_written_with_data_descriptors_reads_as_unzip_reads_it(tmp_path):
    """Written to a pipe, zip puts each member's CRC and sizes after its data and zeros in the
    local header; the central directory still states them, and that is what is checked."""
    need("zip")
    need("unzip")
    (tmp_path / "a.bin").write_bytes(sample(3, A_SIZE))
    (tmp_path / "t.txt").write_bytes(b"descriptor\n" * 5000)
    for level in ("-0", "-6"):
        path = tmp_path / f"piped{level}.zip"
        with open(path, "wb") as out:
            zipped = run_status("sh", "-c", f"cd '{tmp_path}' && zip -q {level} - a.bin t.txt | cat")
            assert zipped.returncode == 0
            out.write(zipped.stdout)
        with zipfile.ZipFile(path) as z:
            assert all(i.flag_bits & 0x08 for i in z.infolist())
        with kolvatine.Session() as s:
            fs = s.load_discovery(kolvatine.discover_media(path, writable=False)).partition(0).filesystem()
            for name in ("a.bin", "t.txt"):
                assert fs.read_file(name) == run("unzip", "-p", str(path), name).stdout, (level, name)


@pytest.mark.parametrize("kind", ["zip-stored", "zip-deflated", "7z-copy", "7z-lzma2"])
def test_an_image_inside_a_changed_member_is_never_loaded(floppy, tmp_path, kind):
    """A FAT floppy made by mtools, whose file RANDOM.BIN has one byte changed inside the
    archive: the image is refused as a source and as a discovery, so no file of it is read
    changed; the undamaged archive loads it and reads RANDOM.BIN as mtools does."""
    need("mcopy")
    # Long enough that coders leave its middle as it is (LZMA2 in chunks of its own).
    content = random.Random(9).randbytes(400 * 1024)
    (tmp_path / "random.bin").write_bytes(content)
    run("mcopy", "-i", str(floppy), str(tmp_path / "random.bin"), "::RANDOM.BIN")
    image = floppy.read_bytes()
    path = tmp_path / ("disk.zip" if kind.startswith("zip") else "disk.7z")
    if kind == "zip-stored":
        run("zip", "-q", "-0", str(path), "fd.img", cwd=tmp_path)
    elif kind == "zip-deflated":
        run("zip", "-q", "-9", str(path), "fd.img", cwd=tmp_path)
    else:
        need("7zz")
        run("7zz", "a", "-t7z", "-m0=" + kind.split("-")[1], str(path), "fd.img", cwd=tmp_path)
    good = path.read_bytes()
    inside = image.find(content[:4096])
    damaged, changed = flip_inside(good, image, inside + 200_000)
    fmt = "zip" if kind.startswith("zip") else "7z"
    text = f"invalid {fmt} archive: member fails its CRC ({zlib.crc32(changed):08x}, expected {zlib.crc32(image):08x})"

    with kolvatine.Session() as s:
        fs = s.load_discovery(kolvatine.discover_media(path, writable=False)).partition(0).filesystem()
        m = s.load_media(fs.get_file("fd.img").source(), "raw", device=FLOPPY, block_bytes=512)
        assert m.partition(0).filesystem_as("fat").read_file("RANDOM.BIN") == mtype(floppy, "RANDOM.BIN") == content

    path.write_bytes(bytes(damaged))
    with kolvatine.Session() as s:
        fs = s.load_discovery(kolvatine.discover_media(path, writable=False)).partition(0).filesystem()
        for verb in (lambda: fs.get_file("fd.img").source(), lambda: fs.get_file("fd.img").discover(),
                     lambda: fs.files(), lambda: fs.read_file("fd.img")):
            assert refusal(verb) == ("invalid-image", None, text), kind
