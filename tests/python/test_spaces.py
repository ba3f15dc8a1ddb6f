import os
import subprocess

import pytest

import kolvatine
from conftest import need, run


def refusal(call):
    with pytest.raises(kolvatine.Error) as info:
        call()
    return info.value.category, info.value.rule, str(info.value)


def mtype(image, path, offset=0):
    target = f"{image}@@{offset}" if offset else str(image)
    return run("mtype", "-i", target, "::" + path).stdout


def test_floppy_volume_reads_as_mtools_shows(floppy, tmp_path):
    big = os.urandom(70000)
    (tmp_path / "big.bin").write_bytes(big)
    run("mmd", "-i", str(floppy), "::SUB", "::SUB/DEEP")
    run("mcopy", "-i", str(floppy), str(tmp_path / "big.bin"), "::SUB/DEEP/BIG.BIN")
    with kolvatine.Session() as s:
        m = s.load_discovery_as(kolvatine.discover_media(floppy, writable=False), "pc-3.5-hd")
        direct = m.partition(0)
        assert (direct.bears_namespace, direct.is_addressable) == (False, True)
        assert direct.filesystem() is None  # a boot record without a scheme determines no namespace
        fs = direct.filesystem_as("fat")
        assert repr(fs) == f'StorageSpace(kind=Some("FAT12"), volume_id={2 << 56})'
        assert (fs.kind, fs.has_namespace, fs.is_addressable, fs.start_bytes, fs.length_bytes) == (
            "FAT12", True, True, 0, 1474560)
        assert [(e.name, e.kind, e.size_bytes) for e in fs.entries()] == [
            ("HELLO.TXT", "file", 1400), ("SUB", "directory", 0)]
        assert [e.name for e in fs.entries("SUB")] == ["DEEP"]
        assert fs.read_file("hello.txt") == mtype(floppy, "HELLO.TXT")
        assert fs.read_file("SUB/DEEP/BIG.BIN") == big == mtype(floppy, "SUB/DEEP/BIG.BIN")
        # Separators: backslashes, doubled and trailing slashes name the same entry.
        for path in ("sub\\deep\\big.bin", "//SUB//DEEP/BIG.BIN", "./SUB/DEEP/./BIG.BIN"):
            assert fs.stat(path).size_bytes == 70000
        assert fs.stat("NOPE") is None and fs.stat("HELLO.TXT/X") is None
        assert refusal(lambda: fs.stat("SUB/../HELLO.TXT")) == (
            "io", None, "path 'SUB/../HELLO.TXT' may not contain '..'")
        assert refusal(lambda: fs.stat("")) == ("io", None, "a path is required")
        assert refusal(lambda: fs.read_file("/")) == ("io", None, "a file path is required")
        label = fs.label()
        assert label.name == "TESTVOL" and [r.source for r in label.readings]
        assert fs.evidence() == ["a FAT boot record recognized at the partition's first sector"]
        entry = fs.stat("HELLO.TXT")
        assert repr(entry) == 'Entry(name="HELLO.TXT", kind="file", size_bytes=1400)' and entry.declared == []

        f = fs.get_file("sub/deep/big.bin")
        assert (f.path, f.name, f.size_bytes) == ("sub/deep/big.bin", "BIG.BIN", 70000)
        assert repr(f) == 'File(path="sub/deep/big.bin", size_bytes=70000)'
        assert f.bytes() == big and f.read_at(65530, 20) == big[65530:65550]
        assert f.read_at(70000, 0) == b""
        for offset, length in [(69999, 2), (0, 2**62)]:
            assert refusal(lambda: f.read_at(offset, length))[0] == "io"
        with pytest.raises(OverflowError) as info:
            f.read_at(-1, 1)
        assert info.value.__notes__ == ["while processing 'offset'"]
        assert refusal(lambda: fs.get_file("NOPE")) == ("not-found", None, "'NOPE' names nothing in this filesystem")
        assert refusal(lambda: fs.get_file("SUB")) == ("is-directory", None, "'SUB' names a directory, which holds no bytes")
        assert refusal(lambda: f.source())[:2] == ("unsupported", "not-addressable")
        assert refusal(lambda: f.discover())[2] == (
            "this release opens an archive entry as an artifact of its own, and 'sub/deep/big.bin' is a file on a FAT12 "
            "volume: read its bytes through this filesystem")
        assert refusal(lambda: fs.files()) == (
            "unsupported", "not-addressable", "this release gathers a load's collection from an archive's namespace, "
            "and this is a FAT12 volume: read its files through this filesystem")

        vol = direct.volume()
        assert (vol.kind, vol.has_namespace) == (None, False)
        assert repr(vol) == f"StorageSpace(kind=None, volume_id={2 << 56})"
        assert vol.read_at(1474560 - 4, 4) == floppy.read_bytes()[-4:]
        assert refusal(lambda: vol.entries()) == (
            "unsupported", "unclaimed-namespace",
            "nothing declares a namespace over this partition; declare one with `filesystem_as`")
        assert refusal(lambda: vol.read_at(1474560, 1)) == (
            "io", "outside-extent", "this space runs 1474560 bytes and the request reaches 1474561")
        assert refusal(lambda: vol.read_at(2**64 - 1, 2)) == (
            "io", "outside-extent", "the requested span overflows past the end of addressing")
        assert refusal(lambda: direct.filesystem_as("FAT"))[:2] == ("unsupported", "unclaimed-namespace")
        assert refusal(lambda: direct.filesystem_as("cbmdos")) == (
            "unsupported", None,
            f"'filesystem_as(\"cbmdos\")' reads a flux recording's presentation, and '{floppy}' holds a block "
            "medium, whose recording is presented by its format adapter: the flux questions answer where the "
            "device type's profile bears flux (P13, P30)")
        assert "it reads fat, hdos, cpm, cpm-heath-h17, cpm-heath-soft, cbmdos" in refusal(
            lambda: direct.filesystem_as("FAT"))[2]

        s.release_media(m.id)
        for call, text in [
            (lambda: fs.entries(), "the medium this space reads was released"),
            (lambda: f.bytes(), "the medium this space reads was released"),
            (lambda: direct.filesystem_as("fat"), "the medium whose pool holds this partition was released"),
            (lambda: direct.volume(), "the medium whose pool holds this partition was released"),
        ]:
            assert refusal(call) == ("not-found", None, text)
        assert (fs.kind, f.size_bytes, direct.ordinal) == ("FAT12", 70000, 0)  # snapshots still answer


def test_mbr_partitions_open_their_fat16_volumes(hard_disk, tmp_path):
    path, table = hard_disk
    payload = os.urandom(3000)
    (tmp_path / "p.bin").write_bytes(payload)
    starts = [p["start"] for p in table["partitions"] if p["type"] == "6"]
    for start in starts:
        run("mcopy", "-i", f"{path}@@{start * 512}", str(tmp_path / "p.bin"), "::P.BIN")
    with kolvatine.Session() as s:
        m = s.load_discovery_as(kolvatine.discover_media(path, writable=False), "mbr-block-hd")
        readable = [p for p in m.partitions() if p.bears_namespace]
        assert [p.start_bytes // 512 for p in readable] == starts
        for p in readable:
            fs = p.filesystem()
            assert fs.kind == "FAT16" and fs.start_bytes == p.start_bytes
            assert fs.read_file("P.BIN") == payload
            assert p.volume().kind == "FAT16"  # both doors reach the same space
        extended = [p for p in m.partitions() if p.type_byte == 5][0]
        assert extended.filesystem() is None


def test_hdos_and_cpm_are_declared_namespaces(tmp_path):
    need("mkfs.cpm")
    (tmp_path / "diskdefs").write_text(
        "diskdef heath-h17\n  seclen 256\n  tracks 40\n  sectrk 10\n  blocksize 1024\n  maxdir 64\n"
        "  skewtab 0,4,8,2,6,1,5,9,3,7\n  boottrk 3\n  os 2.2\nend\n")
    image = tmp_path / "cpm.h8d"
    subprocess.run(["mkfs.cpm", "-f", "heath-h17", str(image)], cwd=tmp_path, check=True, capture_output=True)
    with open(image, "r+b") as f:
        f.truncate(102400)
    data = os.urandom(20480)  # whole 128-byte records: CP/M 2.2 records no byte count
    (tmp_path / "in.bin").write_bytes(data)
    subprocess.run(["cpmcp", "-f", "heath-h17", str(image), "in.bin", "0:DATA.BIN"], cwd=tmp_path, check=True)
    with kolvatine.Session() as s:
        d = kolvatine.discover_media(image, writable=False)
        assert (d.image_format, d.device_type) == ("h8d", "h17")
        m = s.load_discovery(d)
        p = m.partition(0)
        fs = p.filesystem_as("cpm-heath-h17")
        assert fs.kind == "cpm-heath-h17" and fs.label() is None
        assert [e.name for e in fs.entries()] == ["DATA.BIN"]
        assert fs.read_file("DATA.BIN") == data
        assert refusal(lambda: p.filesystem_as("cpm"))[:2] == ("unsupported", "recognized-not-read")
        with pytest.raises(kolvatine.Error):
            p.filesystem_as("hdos")


def hdos_image(content):
    """A 400-sector HDOS volume laid out as its label, group reservation table and directory
    block describe one (no outside tool writes HDOS): one file on groups 5 and 6."""
    image = bytearray(400 * 256)
    image[0:4] = b"HDOS"  # what the boot code of a real disk names
    spg, grt, label, block = 2, 8, 9, 7
    sectors = (len(content) + 255) // 256
    assert sectors == 3
    image[5 * 512:5 * 512 + len(content)] = content  # groups 5 and 6 are sectors 10..13
    image[grt * 256 + 5] = 6
    image[grt * 256 + 6] = 0xA5  # the last group's byte is never followed
    slot = bytearray(23)
    slot[0:8] = b"README\0\0"
    slot[8:11] = b"TXT"
    slot[16], slot[17], slot[18] = 5, 6, 1
    first = block * spg
    image[first * 256:first * 256 + 23] = slot
    image[first * 256 + 23] = 0xFE
    for i in range(2, 22):
        image[first * 256 + i * 23] = 0xFF
    lab = label * 256
    image[lab + 3:lab + 5] = first.to_bytes(2, "little")
    image[lab + 5:lab + 7] = grt.to_bytes(2, "little")
    image[lab + 7] = spg
    image[lab + 9] = 0x20
    image[lab + 12:lab + 14] = (400).to_bytes(2, "little")
    image[lab + 14:lab + 16] = (256).to_bytes(2, "little")
    return bytes(image)


def test_hdos_on_an_h8d_image(tmp_path):
    content = os.urandom(768)
    image = tmp_path / "hdos.h8d"
    image.write_bytes(hdos_image(content))
    with kolvatine.Session() as s:
        d = kolvatine.discover_media(image, writable=False)
        names = [(layer.kind, layer.id) for layer in d.identify().layers]
        assert ("filesystem", "hdos") in names
        m = s.load_discovery(d)
        fs = m.partition(0).filesystem_as("hdos")
        assert fs.kind == "hdos" and fs.label() is None
        [entry] = fs.entries()
        assert (entry.name, entry.size_bytes) == ("README.TXT", 768)
        assert fs.read_file("readme.txt") == content
        assert refusal(lambda: fs.get_file("README.TXT").read_at(700, 100))[0] == "not-found"
        assert fs.get_file("README.TXT").read_at(700, 68) == content[700:]
        assert refusal(lambda: fs.files())[1] is None
