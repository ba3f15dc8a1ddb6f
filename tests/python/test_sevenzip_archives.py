"""7z archives through the module: archives made by 7zz are discovered and loaded as read-only
media, their namespace reads every file as the original on disk, a disk image inside loads and
reads equal to the image it was made from, and every archive outside the claim is refused with
its exact text. Shapes 7zz does not write are built here from Python's lzma."""
import lzma
import os
import struct
import zlib

import pytest

import kolvatine
from conftest import mtype, need, reads_in_child, refusal, run

FLOPPY = "pc-3.5-hd"


# ---- A 7z writer for the shapes no archiver writes: one coder per folder, plain header. ----

def number(v):
    """The format's NUMBER in its shortest form."""
    for extra in range(8):
        if v < 1 << (8 * extra + 7 - extra):
            return bytes([((0xFF << (8 - extra)) & 0xFF) | (v >> (8 * extra))]) + v.to_bytes(8, "little")[:extra]
    return b"\xff" + v.to_bytes(8, "little")


def lzma2_stream(data):
    filters = [{"id": lzma.FILTER_LZMA2, "dict_size": 1 << 20}]
    return lzma.compress(data, format=lzma.FORMAT_RAW, filters=filters), lzma._encode_filter_properties(filters[0])


def sevenz(members):
    """An archive of (name, coder id, properties, packed bytes, declared size, folder CRC or None),
    one folder a member."""
    packed = b"".join(m[3] for m in members)
    pack = b"\x06" + number(0) + number(len(members)) + b"\x09" + b"".join(number(len(m[3])) for m in members) + b"\0"
    coders = b"".join(number(1) + bytes([len(cid) | (0x20 if props else 0)]) + cid +
                      (number(len(props)) + props if props else b"") for _, cid, props, _, _, _ in members)
    unpack = b"\x07\x0b" + number(len(members)) + b"\0" + coders + b"\x0c" + b"".join(number(m[4]) for m in members)
    if any(m[5] is not None for m in members):
        assert all(m[5] is not None for m in members)
        unpack += b"\x0a\x01" + b"".join(struct.pack("<I", m[5]) for m in members)
    names = b"\0" + b"".join(m[0].encode("utf-16-le") + b"\0\0" for m in members)
    files = b"\x05" + number(len(members)) + b"\x11" + number(len(names)) + names + b"\0"
    header = b"\x01\x04" + pack + unpack + b"\0\0" + files + b"\0"
    tail = struct.pack("<QQI", len(packed), len(header), zlib.crc32(header))
    return b"7z\xbc\xaf\x27\x1c\x00\x04" + struct.pack("<I", zlib.crc32(tail)) + tail + packed + header


# ---- Archives made by 7zz. ----

KINDS = {
    "lzma2-solid": ["-m0=lzma2", "-ms=on"],
    "lzma-per-file": ["-m0=lzma", "-ms=off"],
    "copy": ["-m0=copy"],
    "plain-header": ["-m0=lzma2", "-ms=on", "-mhc=off"],
}


@pytest.fixture
def tree(floppy, tmp_path):
    """The mtools floppy twice (once under UTF-16 names beyond the BMP, once under a name holding
    a backslash, which the archive keeps and the reader takes as a separator), text, an empty file
    and an empty directory. Answers the tree's root and the floppy."""
    need("7zz")
    root = tmp_path / "tree"
    (root / "Ünïcødé" / "sub").mkdir(parents=True)
    (root / "hollow").mkdir()
    image = floppy.read_bytes()
    (root / "Ünïcødé" / "sub" / "\U0001F4BE disk.img").write_bytes(image)
    (root / "old\\fd.img").write_bytes(image)
    (root / "notes.txt").write_bytes(b"".join(b"line %d of the notes\n" % (i * 7919 % 10007) for i in range(30000)))
    (root / "empty.bin").write_bytes(b"")
    return root, floppy


def archived(root, kind, tmp_path):
    path = tmp_path / f"{kind}.7z"
    run("7zz", "a", "-t7z", *KINDS[kind], str(path), ".", cwd=root)
    return path


def listed(path):
    """(path, size, is directory) of each item as `7zz l -slt` lists it, in archive order."""
    out = run("7zz", "l", "-slt", str(path)).stdout.decode()
    items, current = [], None
    for line in out[out.index("----------"):].splitlines():
        key, _, value = line.partition(" = ")
        if key == "Path":
            current = {"path": value}
            items.append(current)
        elif current is not None and key in ("Size", "Attributes"):
            current[key] = value
    return [(i["path"], int(i["Size"]), i["Attributes"].startswith("D")) for i in items]


@pytest.mark.parametrize("kind", list(KINDS))
def test_the_images_inside_load_and_read_equal_to_their_originals(tree, kind, tmp_path):
    root, floppy = tree
    path = archived(root, kind, tmp_path)
    items = listed(path)
    image = floppy.read_bytes()
    files = {p.replace("\\", "/"): (root / p).read_bytes() for p, _, is_dir in items if not is_dir}
    assert "old/fd.img" in files and "Ünïcødé/sub/\U0001F4BE disk.img" in files and files["empty.bin"] == b""

    d = kolvatine.discover_media(path, writable=False)
    assert (d.image_format, d.mode, d.article, d.image_size_bytes) == ("7z", "read-only", "virtual",
                                                                       path.stat().st_size)
    assert d.assurance.evidence[-1] == f"the archive declares {len(items)} entries"
    with kolvatine.Session() as s:
        archive = s.load_discovery(d)
        fs = archive.partition(0).filesystem()
        assert fs.kind == "7z"
        assert [(f.name, f.size_bytes) for f in fs.files()] == [(n, len(b)) for n, b in files.items()]
        assert sorted(e.name for e in fs.entries()) == sorted(["Ünïcødé", "hollow", "old", "notes.txt", "empty.bin"])
        assert [e.name for e in fs.entries("old")] == ["fd.img"]
        assert fs.stat("hollow").kind == "directory"
        for name, data in files.items():
            assert fs.stat(name).size_bytes == len(data), name
            assert fs.read_file(name) == data, name
            f = fs.get_file(name)
            assert b"".join(f.read_at(o, min(50000, len(data) - o)) for o in range(0, len(data), 50000)) == data

        expected = mtype(floppy, "HELLO.TXT")
        for name in ("old/fd.img", "Ünïcødé/sub/\U0001F4BE disk.img"):
            m = s.load_media(fs.get_file(name).source(), "raw", device=FLOPPY, block_bytes=512)
            assert m.mode == "read-only"
            assert m.read_at(0, len(image)) == image
            assert m.partition(0).filesystem_as("fat").read_file("HELLO.TXT") == expected
            layer = m.identify().layers[0]
            assert (layer.kind, layer.id, layer.layout.entry_name, layer.layout.uncompressed_size) == (
                "archive", "7z", name, len(image))
            assert refusal(lambda: m.write_sector(0, 0, 1, b"\0" * 512))[0] == "read-only"

        # The image reached through discovery of the entry, as a user would browse to it.
        found = fs.get_file("old/fd.img").discover()
        assert (found.format, found.size) == ("raw", len(image))
        assert s.load_discovery_as(found, FLOPPY).read_at(0, len(image)) == image


def test_an_lzma2_chunk_stored_plain_keeps_the_state_for_the_next(tmp_path):
    """Random bytes between two runs of text make 7zz store them as uncompressed chunks; the
    compressed chunk after them keeps the dictionary and the coder state."""
    need("7zz")
    text = b"".join(b"record %d of the catalogue\n" % (i % 4099) for i in range(90000))
    data = text[: 2 << 20] + os.urandom(512 << 10) + text[-(2 << 20):]
    (tmp_path / "mix.bin").write_bytes(data)
    path = tmp_path / "mix.7z"
    run("7zz", "a", "-t7z", "-m0=lzma2", "-mhc=off", "-mmt=off", str(path), "mix.bin", cwd=tmp_path)

    # Walk the chunk headers of the one packed stream: an uncompressed chunk (control 1 or 2)
    # must be followed by a compressed chunk that resets nothing (control 0x80 to 0x9F).
    raw, at, controls = path.read_bytes(), 32, []
    while raw[at] != 0:
        c = raw[at]
        controls.append(c)
        if c in (1, 2):
            at += 3 + (raw[at + 1] << 8 | raw[at + 2]) + 1
        else:
            at += 5 + (c >= 0xC0) + (raw[at + 3] << 8 | raw[at + 4]) + 1
    assert any(a in (1, 2) and 0x80 <= b < 0xA0 for a, b in zip(controls, controls[1:])), controls

    with kolvatine.Session() as s:
        fs = s.load_discovery(kolvatine.discover_media(path, writable=False)).partition(0).filesystem()
        assert fs.get_file("mix.bin").read_at(0, len(data)) == data
        assert fs.read_file("mix.bin") == run("7zz", "e", "-so", str(path), "mix.bin").stdout


@pytest.fixture
def refused_archives(tmp_path):
    """Archives each holding something this reader refuses: (file name, member to read or None
    for a refusal at discovery, category, reason)."""
    need("7zz")
    (tmp_path / "t.txt").write_bytes(b"some text to squeeze\n" * 4000)
    (tmp_path / "prog.exe").write_bytes(os.urandom(5000))
    both = ["t.txt", "prog.exe"]
    # An encrypted header is a coded header whose folder is AES alone, or LZMA chained to AES
    # once the header is worth compressing.
    made = [
        ("encrypted-header.7z", ["-pSECRET", "-mhe=on"], ["t.txt"], None, "unsupported",
         "a header coded with method 06f10701"),
        ("encrypted-packed-header.7z", ["-pSECRET", "-mhe=on"], both, None, "unsupported",
         "a folder chaining 2 coders (filters are outside the claim)"),
        ("bcj.7z", ["-m0=BCJ", "-m1=LZMA"], both, None, "unsupported",
         "a folder chaining 2 coders (filters are outside the claim)"),
        ("ppmd.7z", ["-m0=PPMd"], both, "t.txt", "unsupported", "compression method 030401"),
        ("bzip2.7z", ["-m0=BZip2"], both, "t.txt", "unsupported", "compression method 040202"),
        ("deflate.7z", ["-m0=Deflate"], both, "t.txt", "unsupported", "compression method 040108"),
    ]
    for name, switches, files, _, _, _ in made:
        run("7zz", "a", "-t7z", *switches, name, *files, cwd=tmp_path)

    data = b"checked bytes\n" * 1000
    stream, props = lzma2_stream(data)
    wrong = zlib.crc32(data) ^ 0x0F0F0000
    (tmp_path / "crc.7z").write_bytes(sevenz([("t.txt", b"\x21", props, stream, len(data), wrong)]))
    good = (tmp_path / "crc.7z").read_bytes()
    (tmp_path / "short.7z").write_bytes(good[:31])
    sealed = struct.pack("<QQI", 0, (16 << 20) + 1, 0)
    (tmp_path / "big-header.7z").write_bytes(
        b"7z\xbc\xaf\x27\x1c\x00\x04" + struct.pack("<I", zlib.crc32(sealed)) + sealed + bytes(64))
    return tmp_path, [(name, member, category, reason) for name, _, _, member, category, reason in made] + [
        ("crc.7z", "t.txt", "invalid-image", f"member fails its CRC ({zlib.crc32(data):08x}, expected {wrong:08x})"),
        ("short.7z", None, "invalid-image", "file is too small"),
        ("big-header.7z", None, "unsupported", "header is 16777217 bytes; 7z headers are bounded at 16777216 bytes"),
    ]


def test_refusals_pass_through_the_module(refused_archives):
    where, cases = refused_archives
    with kolvatine.Session() as s:
        for name, member, category, reason in cases:
            path = where / name
            if member is None:
                assert refusal(lambda: kolvatine.discover_media(path, writable=False)) == (
                    category, None, f"invalid 7z archive: {reason}"), name
                continue
            fs = s.load_discovery(kolvatine.discover_media(path, writable=False)).partition(0).filesystem()
            assert fs.stat(member).size_bytes > 0
            for verb in (lambda: fs.read_file(member), lambda: fs.get_file(member).read_at(0, 1),
                         lambda: fs.get_file(member).source(), lambda: fs.files()):
                assert refusal(verb) == (category, None, f"invalid 7z archive: {reason}"), name


READ_BOMBS = """
    with kolvatine.Session() as s:
        fs = s.load_discovery(kolvatine.discover_media('bombs.7z', writable=False)).partition(0).filesystem()
        sizes = [fs.stat('huge.img').size_bytes, fs.stat('overrun.img').size_bytes]
        answers = [refused(lambda: fs.read_file('huge.img')), refused(lambda: fs.read_file('overrun.img')),
                   refused(lambda: fs.get_file('overrun.img').read_at(0, 4096)),
                   refused(lambda: fs.get_file('huge.img').read_at(0, 4096))]
    json.dump({'sizes': sizes, 'answers': answers, 'peak': peak()}, sys.stdout)
"""


def test_declared_sizes_bound_what_is_decoded_and_spooled(tmp_path):
    zeros, props = lzma2_stream(bytes(64 << 20))
    # 64 MiB of zeros declared as 4 GiB, and as 1 MiB.
    (tmp_path / "bombs.7z").write_bytes(sevenz([("huge.img", b"\x21", props, zeros, 1 << 32, None),
                                                ("overrun.img", b"\x21", props, zeros, 1 << 20, None)]))
    got = reads_in_child(tmp_path, READ_BOMBS)
    assert got["sizes"] == [1 << 32, 1 << 20]
    overrun = ["invalid-image", "invalid lzma archive: LZMA2 chunk runs past the declared output size"]
    assert got["answers"] == [
        # Refused on the declared size, before anything is decoded.
        ["unsupported", "invalid 7z archive: 'huge.img' holds 4294967296 bytes and copying an entry whole is "
         "bounded to 67108864; read it in parts, or load it into a device of its own"],
        overrun, overrun,
        ["invalid-image", "invalid lzma archive: LZMA2 stream decoded to 67108864 bytes, expected 4294967296"]]
    assert got["peak"] < 64 << 20
