import random
import struct

import pytest

import kolvatine
from conftest import need, run

BLANKS = ["flexible-5.25-soft", "flexible-5.25-hard-10", "flexible-5.25-hd", "flexible-3.5-hd"]


def refused(call, category="unsupported", rule=None):
    with pytest.raises(kolvatine.Error) as info:
        call()
    assert (info.value.category, info.value.rule) == (category, rule)
    return str(info.value)


def test_new_media_for_every_kind():
    kinds = {row[0]: row for row in kolvatine.new_media_kinds()}
    assert list(kinds) == BLANKS + ["chs-disk"]
    with kolvatine.Session() as s:
        for n, kind in enumerate(BLANKS):
            m = s.new_media(kind)
            assert m.id == n
            assert (m.authored_as, m.recorded_as, m.article, m.device_type) == (kind, None, kinds[kind][2], None)
            assert (m.path, m.image_path, m.image_size_bytes, m.mode, m.is_modified) == (None, None, 0, "read-write",
                                                                                         False)
            assert m.geometry.state == "unstated" and m.geometry.readings == []
            a = m.assurance
            assert (a.outcome, a.claim, a.readable, a.observed_bytes, len(a.evidence)) == (
                "verified", "authored", [(0, 0)], 0, 4)
            name = f"this authored medium (a {kinds[kind][1]})"
            assert refused(lambda: m.size).startswith(f"'size' addresses content and this authored medium is a "
                                                      f"{kinds[kind][1]}")
            assert refused(lambda: m.commit()).startswith("'commit' addresses content")
            assert refused(lambda: m.rollback()).startswith("'rollback' addresses content")
            assert name in refused(lambda: m.read_sector(0, 0, 1), rule="not-sector-addressed")
            assert name in refused(lambda: m.read_at(0, 1))
            (p,) = m.partitions()
            assert (p.ordinal, p.is_direct, p.bears_namespace, p.start_bytes) == (0, True, False, None)

        disk = s.new_media("chs-disk", cylinders=80, heads=2, sectors_per_track=18, sector_bytes=512, cache_bytes=1)
        assert (disk.authored_as, disk.article, disk.size, disk.device_type) == ("chs-disk", "authored", 1474560, None)
        g = disk.geometry
        assert (g.state, g.cylinders, g.heads, g.sectors_per_track, g.sector_bytes) == ("determined", 80, 2, 18, 512)
        assert [(r.source, r.at) for r in g.readings] == [("authorship", "the author's own statement at new_media")]
        assert len(disk.assurance.evidence) == 5 and disk.assurance.readable == [(0, 1474560)]
        assert disk.read_sector(79, 1, 18) == bytes(512)
        assert s.media == [0, 1, 2, 3, 4]


@pytest.mark.parametrize("kwargs, kind, text", [
    (dict(cylinders=80, heads=2, sectors_per_track=18), "chs-disk", "an authored disk of 0 bytes per sector"),
    (dict(cylinders=80, heads=0, sectors_per_track=18), "chs-disk", "an authored disk of 0 heads"),
    (dict(cylinders=80, heads=2), "chs-disk", "an authored disk of 0 sectors per track"),
    (dict(sector_bytes=512), "chs-disk", "an authored disk of 0 cylinders"),
    ({}, "chs-disk", "the blank disk in authored cylinder, head and sector coordinates is its coordinates"),
    (dict(cylinders=2**32 - 1, heads=2**32 - 1, sectors_per_track=2**32 - 1, sector_bytes=2**32 - 1), "chs-disk",
     "the authored coordinates 4294967295 cylinders of 4294967295 heads at 4294967295 sectors of 4294967295 bytes "
     "address more bytes than any medium can hold"),
    (dict(sector_bytes=512), "flexible-3.5-hd",
     "the blank 3.5-inch high-density flexible disk is the article itself with nothing recorded on it, so it states "
     "no cylinder, head or sector: coordinates are authored with 'chs-disk'"),
    (dict(cylinders=80), "flexible-5.25-soft", "the blank 5.25-inch soft-sectored flexible disk is the article itself"),
    ({}, "FLEXIBLE-3.5-HD",
     "'FLEXIBLE-3.5-HD' names no medium this release authors; the kinds it authors are flexible-5.25-soft, "
     "flexible-5.25-hard-10, flexible-5.25-hd, flexible-3.5-hd, chs-disk"),
])
def test_coordinate_refusals_create_nothing(kwargs, kind, text):
    with kolvatine.Session() as s:
        assert text in refused(lambda: s.new_media(kind, **kwargs))
        assert s.media == []
        assert s.new_media("flexible-3.5-hd").id == 0  # no id was spent on the refusal


def test_argument_conversion():
    with kolvatine.Session() as s:
        with pytest.raises(OverflowError) as info:
            s.new_media("chs-disk", cylinders=-1, heads=1, sectors_per_track=1, sector_bytes=1)
        assert info.value.__notes__ == ["while processing 'cylinders'"]
        with pytest.raises(OverflowError):
            s.new_media("chs-disk", cylinders=1, heads=2**32, sectors_per_track=1, sector_bytes=1)
        with pytest.raises(TypeError):
            s.new_media("chs-disk", 80, 2, 18, 512)  # the coordinates are keyword-only
        with pytest.raises(TypeError):
            s.new_media(b"chs-disk")
        assert s.media == []


@pytest.mark.parametrize("cache_bytes", [1, 4 * 65536])
def test_sectors_read_back_across_commit_and_rollback(cache_bytes):
    # An odd sector size and a content that ends inside an extent; one extent of cache forces
    # spills, four let the offload writer pre-spill.
    cyl, heads, spt, size = 21, 3, 11, 509
    rng = random.Random(cache_bytes)
    committed = bytearray(cyl * heads * spt * size)
    working = bytearray(committed)
    with kolvatine.Session() as s:
        m = s.new_media("chs-disk", cylinders=cyl, heads=heads, sectors_per_track=spt, sector_bytes=size,
                        cache_bytes=cache_bytes)
        for step in range(1500):
            c, h, r = rng.randrange(cyl), rng.randrange(heads), rng.randrange(1, spt + 1)
            at = ((c * heads + h) * spt + r - 1) * size
            roll = rng.random()
            if roll < 0.5:
                data = rng.randbytes(size)
                m.write_sector(c, h, r, data)
                working[at:at + size] = data
            elif roll < 0.9:
                assert m.read_sector(c, h, r) == working[at:at + size], step
            elif roll < 0.95:
                m.commit()
                committed[:] = working
            else:
                m.rollback()
                working[:] = committed
            assert m.is_modified == (m.describe_raw().uncommitted_extents > 0)
        m.rollback()
        assert all(m.read_sector(c, h, r) == committed[((c * heads + h) * spt + r - 1) * size:][:size]
                   for c in range(cyl) for h in range(heads) for r in range(1, spt + 1))
        assert refused(lambda: m.read_sector(cyl, 0, 1), "not-found", "outside-geometry")


def boot_and_fats(image):
    """An image with the fields mformat fills by its own choice blanked: OEM name, serial, label
    and boot code."""
    image = bytearray(image)
    image[3:11] = bytes(8)
    image[39:54] = bytes(15)
    image[62:510] = bytes(448)
    return bytes(image)


@pytest.mark.parametrize("layout, kind, size, fmt, device", [
    ("dos-1.44", "flexible-3.5-hd", 1474560, "1440", "pc-3.5-hd"),
    ("dos-1.2", "flexible-5.25-hd", 1228800, "1200", "pc-5.25-hd"),
])
def test_record_as_lays_down_what_mformat_does(tmp_path, layout, kind, size, fmt, device):
    need("mformat")
    need("fsck.fat")
    reference = tmp_path / "mformat.img"
    run("mformat", "-C", "-i", str(reference), "-f", fmt, "::")
    with kolvatine.Session() as s:
        m = s.new_media(kind, cache_bytes=1)
        old = m.partition(0)
        assert old.record_as(layout) is None
        assert (m.recorded_as, m.device_type, m.size, m.is_modified) == (layout, device, size, False)
        assert m.assurance.readable == [(0, size)] and m.assurance.observed_bytes == size
        assert len(m.assurance.evidence) == 6
        assert [r.source for r in m.geometry.readings] == ["recording"]
        assert old.bears_namespace is False  # a snapshot; the pool now holds the recorded floppy's partition
        assert m.partition(0).bears_namespace is True and m.partition(0).length_bytes == size
        m.rollback()  # the layout is committed state
        image = tmp_path / "ours.img"
        m.write_raw(image)
    ours = image.read_bytes()
    assert boot_and_fats(ours) == boot_and_fats(reference.read_bytes())
    assert ours[3:11] == b"MSDOS5.0" and ours[39:43] == bytes(4) and ours[43:54] == b"NO NAME    "
    run("fsck.fat", "-n", str(image))


def test_record_as_refusals(floppy):
    with kolvatine.Session() as s:
        three = s.new_media("flexible-3.5-hd")
        assert refused(lambda: three.partition(0).record_as("dos-1.2")) == (
            "the DOS 1.2 MB floppy layout (FAT12, 80 cylinders, 2 heads, 15 sectors) is recorded onto the article "
            "'flexible-5.25-hd' and this medium is a 3.5-inch high-density flexible disk ('flexible-3.5-hd'): a "
            "layout declares the article it fits, and this release does not lay it onto another")
        assert three.recorded_as is None and three.geometry.state == "unstated"
        three.partition(0).record_as("dos-1.44")
        assert refused(lambda: three.partition(0).record_as("dos-1.2")).startswith(
            "this authored medium (a blank 3.5-inch high-density flexible disk) already carries the dos-1.44 layout")
        disk = s.new_media("chs-disk", cylinders=80, heads=2, sectors_per_track=18, sector_bytes=512)
        assert refused(lambda: disk.partition(0).record_as("dos-1.44")).startswith(
            "this authored medium (a blank disk in authored cylinder, head and sector coordinates) states the "
            "author's own coordinates")
        loaded = s.load_discovery_as(kolvatine.discover_media(floppy, writable=True), "pc-3.5-hd")
        assert refused(lambda: loaded.partition(0).record_as("dos-1.44")) == (
            f"'{floppy}' was loaded from an artifact and testifies for itself: recording a layout is what an author "
            "does to a blank they made, and this release does not lay one over a recording somebody else's disk "
            "already carries")

        blank = s.new_media("flexible-5.25-hd")
        kept = blank.partition(0)
        s.release_media(blank.id)
        # The layout's spelling is read before anything is resolved.
        assert refused(lambda: kept.record_as("DOS-1.2")) == (
            "'DOS-1.2' names no layout this release records; the layouts it records are dos-1.2, dos-1.44")
        assert refused(lambda: kept.record_as("dos-1.2"), "not-found") == (
            "the medium whose pool holds this partition was released")
        with pytest.raises(TypeError):
            kept.record_as(1)


def test_check_type(floppy, hard_disk):
    path, _ = hard_disk
    with kolvatine.Session() as s:
        hd = s.load_discovery_as(kolvatine.discover_media(path, writable=False), "mbr-block-hd")
        first, extended = hd.partition(1), hd.partition(3)
        assert (first.type_byte, extended.type_byte) == (6, 5)
        assert first.check_type("dos-primary") is None
        assert extended.check_type("dos-extended") is None
        assert refused(lambda: first.check_type("dos-extended"), "invalid-image", "partition-type-disagrees") == (
            f"partition 1 records type 0x06, which declares {first.type_reading}; 'dos-extended' names a DOS "
            "extended partition and is borne by 0x05, 0x0f")
        assert "'dos-primary' names a DOS data partition and is borne by 0x01, 0x04, 0x06, 0x0e" in refused(
            lambda: extended.check_type("dos-primary"), "invalid-image", "partition-type-disagrees")

        fd = s.load_discovery_as(kolvatine.discover_media(floppy, writable=False), "pc-3.5-hd")
        assert refused(lambda: fd.partition(0).check_type("dos-primary"), rule="no-declared-type") == (
            "partition 0 is the direct partition \u2014 the library's own composition of the whole content \u2014 "
            "and records no type for 'dos-primary' to be checked against")

        s.release_media(hd.id)
        assert refused(lambda: first.check_type("fat")) == (
            "'fat' names no partition type this release declares; it declares dos-primary, dos-extended")
        assert refused(lambda: first.check_type("dos-primary"), "not-found") == (
            "the medium whose pool holds this partition was released")


FAT_START, ROOT, DATA = 1, 19, 33  # dos-1.44: one reserved sector, two FATs of 9, 14 root sectors


def sector_of(m, lba, data):
    m.write_sector(lba // 36, lba // 18 % 2, lba % 18 + 1, data)


def lay_file(m, name83, contents):
    """Writes one file into the root of a freshly recorded dos-1.44 volume as FAT12 places it."""
    clusters = (len(contents) + 511) // 512
    fat = bytearray(512)
    fat[0:3] = b"\xf0\xff\xff"
    for n in range(2, 2 + clusters):
        value = 0xFFF if n == 1 + clusters else n + 1
        at = n * 3 // 2
        pair = int.from_bytes(fat[at:at + 2], "little")
        pair = (pair & 0xF000) | value if n % 2 == 0 else (pair & 0x000F) | (value << 4)
        fat[at:at + 2] = pair.to_bytes(2, "little")
    sector_of(m, FAT_START, bytes(fat))
    sector_of(m, FAT_START + 9, bytes(fat))
    date = ((2026 - 1980) << 9) | (12 << 5) | 14
    entry = name83 + struct.pack("<BBBHHHHHHHI", 0x20, 0, 0, 0, date, date, 0, 0, date, 2, len(contents))
    sector_of(m, ROOT, entry.ljust(512, b"\0"))
    for c in range(clusters):
        sector_of(m, DATA + c, contents[c * 512:(c + 1) * 512].ljust(512, b"\0"))


def test_a_file_laid_into_a_recorded_floppy_survives_write_raw(tmp_path):
    need("fsck.fat")
    need("mdir")
    contents = bytes(random.Random(5).randbytes(3000))
    with kolvatine.Session() as s:
        m = s.new_media("flexible-3.5-hd", cache_bytes=1)
        m.partition(0).record_as("dos-1.44")
        lay_file(m, b"NOTES   TXT", contents)
        assert m.describe_raw().uncommitted_extents >= 1
        m.commit()
        assert not m.is_modified
        report = m.write_raw(str(tmp_path / "notes.img"))
        assert (report.path, report.uncommitted_extents) == (str(tmp_path / "notes.img"), 0)
    image = str(tmp_path / "notes.img")
    run("fsck.fat", "-n", image)
    assert "NOTES    TXT      3000" in run("mdir", "-i", image, "::").stdout.decode()
    assert run("mtype", "-i", image, "::NOTES.TXT").stdout == contents
