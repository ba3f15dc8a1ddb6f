import os
import subprocess
import sys

import pytest

import kolvatine

RAW_DEVICES = ["mbr-sector-hd", "mbr-block-hd", "sector-floppy", "pc-3.5-hd", "pc-5.25-hd", "cdrom"]


def test_floppy_discovery_and_medium(floppy):
    d = kolvatine.discover_media(floppy, writable=True)
    assert (d.format, d.image_format, d.image_format_name) == ("raw", "raw", "Raw disk image")
    assert d.device_types == RAW_DEVICES and d.device_type is None
    assert d.size == d.image_size_bytes == 1474560
    assert d.mode == "read-write" and d.path == str(floppy) == d.image_path
    assert d.article == "logical-block-512" and d.article_name == "512-byte logical-block medium"
    assert d.accepting_devices == ["mbr-sector-hd", "mbr-block-hd", "gpt-hd"]
    assert repr(d) == f'Discovery(path=Some("{floppy}"), article="logical-block-512", device_type=None)'
    a = d.assurance
    assert (a.outcome, a.condition, a.readable, a.access, a.claim) == (
        "verified", None, [(0, 1474560)], "read-write", "library-opened")
    assert (a.declared_bytes, a.observed_bytes, a.first_unavailable_byte) == (None, 1474560, None)

    with kolvatine.Session() as s:
        m = s.load_discovery_as(d, "pc-3.5-hd")
        assert m.id == 0 and s.media == [0]
        assert (m.format, m.qcow2_version, m.vdi_version) == ("raw", None, None)
        assert (m.size, m.image_size_bytes, m.mode) == (1474560, 1474560, "read-write")
        assert (m.article, m.device_type, m.authored_as, m.recorded_as) == ("flexible-3.5-hd", "pc-3.5-hd", None, None)
        assert (m.path, m.image_path, m.is_linked, m.is_modified) == (str(floppy), str(floppy), False, False)
        assert m.partition_scheme is None
        g = m.geometry
        assert (g.state, g.cylinders, g.heads, g.sectors_per_track, g.sector_bytes) == ("determined", 80, 2, 18, 512)
        assert repr(g) == 'Geometry(state="determined", cylinders=80, heads=2, sectors_per_track=18, sector_bytes=512)'
        assert g.conflicts == [] and g.unsettled == []
        boot = g.readings[0]
        assert (boot.source, boot.at, boot.cylinders, boot.heads, boot.sectors_per_track, boot.sector_bytes) == (
            "boot-record", "the boot record at partition 0", None, 2, 18, 512)
        assert [r.source for r in g.readings] == ["boot-record", "extent-arithmetic"]
        assert m.geometry is not g  # a new record on every access
        assert m.assurance.outcome == "verified"
        parts = m.partitions()
        assert len(parts) == 1
        p = parts[0]
        assert (p.ordinal, p.placement, p.is_direct, p.type_byte, p.evidence) == (0, "direct", True, None, [])
        assert (p.start_bytes, p.length_bytes) == (0, 1474560) and p.provenance
        assert m.partition(0).ordinal == 0 and m.partition(7) is None


def test_hard_disk_partitions_agree_with_sfdisk(hard_disk):
    path, table = hard_disk
    with kolvatine.Session() as s:
        m = s.load_discovery_as(kolvatine.discover_media(path, writable=False), "mbr-block-hd")
        assert (m.device_type, m.article, m.partition_scheme, m.mode) == (
            "mbr-block-hd", "logical-block-512", "mbr", "read-only")
        got = [(p.ordinal, p.placement, p.type_byte, p.start_bytes, p.length_bytes) for p in m.partitions()]
        want = []
        primaries = [q for q in table["partitions"] if int(q["node"].rsplit("img", 1)[1]) <= 4]
        logicals = [q for q in table["partitions"] if int(q["node"].rsplit("img", 1)[1]) > 4]
        for q in primaries:
            want.append((len(want) + 1, "primary", int(q["type"], 16), q["start"] * 512, q["size"] * 512))
        for q in logicals:
            want.append((len(want) + 1, "logical", int(q["type"], 16), q["start"] * 512, q["size"] * 512))
        assert got == want
        first = m.partition(1)
        assert repr(first) == 'Partition(ordinal=1, placement="primary", role="data")'
        assert first.evidence and first.provenance is None and first.is_addressable
        assert m.partition(0) is None
        assert m.geometry.readings[0].source == "partition-table"
        # A block-addressed drive has no cylinder, head and sector to be told.
        with pytest.raises(kolvatine.Error) as info:
            m.read_sector(0, 0, 1)
        assert info.value.rule == "not-sector-addressed" and info.value.category == "unsupported"
        assert "addresses its recording by block" in str(info.value)


def test_read_sector_matches_dd(floppy, tmp_path):
    image = floppy.read_bytes()
    with kolvatine.Session() as s:
        m = s.load_discovery_as(kolvatine.discover_media(floppy, writable=False), "pc-3.5-hd")
        for c, h, sec in [(0, 0, 1), (0, 1, 1), (1, 0, 1), (0, 0, 18), (40, 1, 9), (79, 1, 18)]:
            lba = (c * 2 + h) * 18 + sec - 1
            cut = subprocess.run(["dd", f"if={floppy}", "bs=512", f"skip={lba}", "count=1", "status=none"],
                                 check=True, capture_output=True).stdout
            assert m.read_sector(c, h, sec) == cut == image[lba * 512:(lba + 1) * 512]
        assert m.read_sector(0, 0, 1) == m.read_at(0, 512)
        for c, h, sec in [(0, 0, 0), (0, 0, 19), (80, 0, 1), (0, 2, 1)]:
            with pytest.raises(kolvatine.Error) as info:
                m.read_sector(c, h, sec)
            assert (info.value.rule, info.value.category) == ("outside-geometry", "not-found")
            assert str(info.value).endswith("with cylinders and heads numbered from 0 and sectors from 1")


def test_sector_writes_buffer_until_rollback(floppy):
    before = floppy.read_bytes()
    with kolvatine.Session() as s:
        m = s.load_discovery_as(kolvatine.discover_media(floppy, writable=True), "pc-3.5-hd")
        for bad in (b"x" * 511, b"x" * 513):
            with pytest.raises(kolvatine.Error) as info:
                m.write_sector(0, 0, 2, bad)
            assert info.value.rule == "partial-sector"
            assert str(info.value) == (f"one sector of this recording is 512 bytes and {len(bad)} were offered: "
                                       "a sector is read and written whole or not at all")
        with pytest.raises(TypeError) as info:
            m.write_sector(0, 0, 2, bytearray(512))
        assert info.value.__notes__ == ["while processing 'data'"]
        assert not m.is_modified
        m.write_sector(0, 0, 2, b"\xa5" * 512)
        assert m.is_modified and m.read_sector(0, 0, 2) == b"\xa5" * 512
        assert m.read_at(512, 4) == before[512:516]  # the raw plane shows the artifact's own bytes
        m.rollback()
        assert not m.is_modified and m.read_sector(0, 0, 2) == before[512:1024]
    assert floppy.read_bytes() == before


def test_read_only_medium_refuses_writes_by_claim_kind(floppy):
    with kolvatine.Session() as s:
        m = s.load_discovery_as(kolvatine.discover_media(floppy, writable=False), "pc-3.5-hd")
        with pytest.raises(kolvatine.Error) as info:
            m.write_sector(0, 0, 1, bytes(512))
        assert (info.value.category, info.value.rule) == ("read-only", None)
        assert str(info.value) == f"'{floppy}' was opened for reading; write actions are denied"
        with open(floppy, "rb") as f:
            h = s.load_media(f, "raw", device="pc-3.5-hd", block_bytes=512)
        assert h.assurance.claim == "caller-opened" and h.mode == "read-only"
        with pytest.raises(kolvatine.Error) as info:
            h.write_sector(0, 0, 1, bytes(512))
        assert str(info.value) == (f"'{floppy}' was handed over on a handle that affords no write;"
                                   + " " * 22 + "write actions are denied")
        assert h.read_sector(0, 0, 1) == floppy.read_bytes()[:512]  # readable after the caller closed its file


def test_truncated_copy_is_degraded(floppy, tmp_path):
    held = 746496  # 40 whole cylinders and the first head of the 41st
    half = tmp_path / "half.img"
    half.write_bytes(floppy.read_bytes()[:held])
    d = kolvatine.discover_media(half, writable=True)
    a = d.assurance
    assert (a.outcome, a.condition, a.access) == ("degraded", "source-truncated", "read-only")
    assert (a.declared_bytes, a.observed_bytes, a.first_unavailable_byte, a.readable) == (
        1474560, held, held, [(0, held)])
    assert a.evidence[:4] == [
        "the boot record declares 2880 sectors of 512 bytes: 1474560 bytes",
        f"the source holds {held} bytes, {1474560 - held} short",
        f"bytes 0..{held} read; byte {held} is the first the source does not hold",
        "write authority is withheld for this session's whole life; only a new open over a whole source "
        "establishes it again",
    ]
    assert repr(a) == 'Assurance(outcome="degraded", condition=Some("source-truncated"))'
    with kolvatine.Session() as s:
        m = s.load_discovery_as(d, "pc-3.5-hd")
        assert m.mode == "read-only"
        assert m.read_at(held - 2, 2) == half.read_bytes()[-2:]
        with pytest.raises(kolvatine.Error) as info:
            m.read_at(held - 1, 2)
        assert (info.value.category, info.value.rule) == ("unavailable", "source-truncated")
        assert str(info.value) == (f"bytes {held - 1}..{held + 1} are outside this medium's readable extent: the "
                                   f"source holds {held} bytes where 1474560 were declared, so nothing from byte "
                                   f"{held} on is available to read")
        # The geometry is what the evidence left: 41 cylinders, the last one not wholly present.
        assert m.geometry.cylinders == 41
        assert m.read_sector(40, 0, 18) == half.read_bytes()[-512:]
        with pytest.raises(kolvatine.Error) as info:
            m.read_sector(40, 1, 1)
        assert (info.value.category, info.value.rule) == ("not-found", "outside-geometry")
        assert str(info.value).endswith(f"past the content, which holds {held} bytes: the last cylinder is not "
                                        "wholly present")
        with pytest.raises(kolvatine.Error) as info:
            m.write_sector(0, 0, 1, bytes(512))
        assert (info.value.category, info.value.rule) == ("read-only", "source-truncated")


def test_read_at_refuses_spans_past_the_plane_without_allocating(floppy):
    with kolvatine.Session() as s:
        m = s.load_discovery_as(kolvatine.discover_media(floppy, writable=False), "pc-3.5-hd")
        assert m.read_at(0, 0) == b""
        for offset, length in [(1474560, 1), (0, 2**62), (2**64 - 1, 2)]:
            with pytest.raises(kolvatine.Error) as info:
                m.read_at(offset, length)
            assert info.value.category == "io"
        with pytest.raises(OverflowError):
            m.read_at(-1, 1)


def test_a_held_file_refuses_a_second_writable_claim(floppy):
    first = kolvatine.discover_media(floppy, writable=True)
    for writable in (True, False):
        with pytest.raises(kolvatine.Error) as info:
            kolvatine.discover_media(floppy, writable=writable)
        assert info.value.category == "locked"
    # The same from another process.
    code = ("import kolvatine, sys\n"
            "try:\n    kolvatine.discover_media(sys.argv[1], writable=False)\n"
            "except kolvatine.Error as e:\n    print(e.category)\n")
    out = subprocess.run([sys.executable, "-c", code, str(floppy)], capture_output=True, text=True,
                         env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert out.stdout.strip() == "locked"
    del first  # the claim ends with the discovery
    kolvatine.discover_media(floppy, writable=True)


def test_p64_family_is_refused_by_discovery(tmp_path):
    p = tmp_path / "disk.p64"
    p.write_bytes(b"P64-1541" + bytes(100))
    with pytest.raises(kolvatine.Error) as info:
        kolvatine.discover_media(p, writable=False)
    assert str(info.value) == (f"'{p}' is a flux-family artifact, and this release discovers no flux medium; "
                               "a flux artifact is loaded by its own declaration at `load_media`")
    p.write_bytes(b"P64-15")  # shorter than the tag: an ordinary (tiny) raw image
    assert kolvatine.discover_media(p, writable=False).size == 6


def test_released_handles_answer_their_own_texts(floppy):
    s = kolvatine.Session()
    d = kolvatine.discover_media(floppy, writable=True)
    m = s.load_discovery_as(d, "pc-3.5-hd")
    part = m.partition(0)
    for attempt in (lambda: s.load_discovery(d), lambda: d.mode, lambda: d.size, lambda: d.assurance):
        with pytest.raises(kolvatine.Error) as info:
            attempt()
        assert (str(info.value), info.value.category) == (
            "this discovery was consumed by a load; ask again with discover_media", "not-found")
    assert repr(d) == "Discovery(consumed)"
    s.release_media(m.id)
    assert m.id == 0
    for name in ["path", "size", "geometry", "assurance", "format", "mode", "is_modified", "partition_scheme"]:
        with pytest.raises(kolvatine.Error) as info:
            getattr(m, name)
        assert (str(info.value), info.value.category, info.value.rule) == ("this medium was released", "not-found", None)
    for verb in (lambda: m.read_at(0, 1), lambda: m.read_sector(0, 0, 1), lambda: m.partitions()):
        with pytest.raises(kolvatine.Error, match="^this medium was released$"):
            verb()
    assert part.ordinal == 0  # a partition's getters read its snapshot
    with pytest.raises(kolvatine.Error) as info:
        s.release_media(0)
    assert str(info.value) == "this session holds no media0"
    # Ids are never reused, also across the end of a context.
    again = s.load_discovery_as(kolvatine.discover_media(floppy, writable=True), "pc-3.5-hd")
    assert again.id == 1
    s.__exit__(None, None, None)
    assert s.media == []
    with pytest.raises(kolvatine.Error, match="^this medium was released$"):
        again.size
    third = s.load_discovery_as(kolvatine.discover_media(floppy, writable=True), "pc-3.5-hd")
    assert third.id == 2 and s.medium(1) is None and s.medium(2).id == 2


def test_load_media_declarations_and_sources(floppy):
    with kolvatine.Session() as s:
        with open(floppy, "rb") as f:
            with pytest.raises(kolvatine.Error) as info:
                s.load_media(f, "raw")
            assert info.value.category == "unsupported"
            with pytest.raises(kolvatine.Error) as info:
                s.load_media(f, "floppy")
            assert str(info.value).startswith("'floppy' names no format this release loads")
            with pytest.raises(kolvatine.Error) as info:
                s.load_media([f, f], "raw", device="pc-3.5-hd", block_bytes=512)
            assert str(info.value) == "the Raw disk image reads one artifact, and the load offered a collection of 2 opened files"
            with pytest.raises(kolvatine.Error, match="^the source must be an open file or a file descriptor$"):
                s.load_media((f, f), "kryoflux")
            m = s.load_media(f.fileno(), "raw", device="pc-3.5-hd", block_bytes=512, cache_bytes=0)
        assert m.path == str(floppy) and m.geometry.state == "determined"
        assert s.media == [m.id]


def test_medium_getters_answer_new_objects(floppy):
    with kolvatine.Session() as s:
        m = s.load_discovery_as(kolvatine.discover_media(floppy, writable=False), "pc-3.5-hd")
        assert m.partitions() is not m.partitions()
        assert m.geometry.readings is not m.geometry.readings
        assert m.assurance.evidence == m.assurance.evidence
