"""Commodore 1541 recordings through the module: d64 images made by cc1541, recorded track by
track into P64 files by the test-side GCR encoder and P64 writer (tests/tools/p64_of_d64.cpp),
loaded as flux media, climbed to their sectors and read back against the d64 and against
cc1541's own listing of it."""
import os
import random
import re
import shutil

import pytest

import kolvatine
from conftest import need, run

# name as given to cc1541, type, locked, contents
FILES = [
    ("HELLO", "PRG", False, random.Random(1).randbytes(1000)),
    # 236 blocks: the chain crosses more than a dozen tracks.
    ("BIG", "PRG", False, random.Random(2).randbytes(60000)),
    ("Notes", "SEQ", False, b"hello\r"),
    ("one block", "USR", True, random.Random(3).randbytes(254)),
    ("two blocks", "PRG", False, random.Random(4).randbytes(255)),
]

D64_BYTES = 174848


def sectors_on(track):
    return 21 if track <= 17 else 19 if track <= 24 else 18 if track <= 30 else 17


def d64_offset(track, sector):
    return (sum(sectors_on(t) for t in range(1, track)) + sector) * 256


ADDRESSES = [(t, s) for t in range(1, 36) for s in range(sectors_on(t))]


def p64_tool():
    for where in (os.environ.get("KOLVATINE_BUILD_DIR"), os.path.dirname(kolvatine.__file__)):
        if where and os.path.exists(os.path.join(where, "kolvatine_p64_of_d64")):
            return os.path.join(where, "kolvatine_p64_of_d64")
    pytest.skip("the test-side P64 writer was not built beside the module")


def make_d64(root, name="TEST DISK", files=FILES):
    need("cc1541")
    args = ["cc1541", "-q", "-n", name, "-i", "ab 2a"]
    for i, (fname, ftype, locked, data) in enumerate(files):
        local = root / f"file{i}.bin"
        local.write_bytes(data)
        args += ["-T", ftype] + (["-P"] if locked else []) + ["-f", fname, "-w", str(local)]
    image = root / "disk.d64"
    run(*args, str(image))
    assert image.stat().st_size == D64_BYTES
    return image


def cc1541_listing(image):
    """cc1541's own listing: the disk name, then (name, blocks, type, locked) per file. It shows
    names in the letter case of the ASCII it was given, which the PETSCII it stores swaps."""
    return parse_cc1541_listing(run("cc1541", str(image)).stdout.decode())


def parse_cc1541_listing(out):
    """The disk name and the files of a listing cc1541 printed, as `cc1541_listing` answers."""
    disk = None
    files = []
    for line in out.splitlines():
        if "\x1b[7m" in line:
            disk = re.search(r'"([^"]*)"', line).group(1).rstrip()
            continue
        m = re.match(r'^(\d+)\s+"([^"]*)"\s+\*?([a-z]+)(<?)\s*$', line)
        if m:
            files.append((m.group(2), int(m.group(1)), m.group(3), m.group(4) == "<"))
    return disk, files


def lists_like_cc1541(space, disk_name, listed):
    """Checks the CBM DOS space's label and listing against cc1541's; answers the entries."""
    assert space.label().name.swapcase() == disk_name
    entries = space.entries("")
    facts = [{f.key: f.value for f in e.declared} for e in entries]
    assert [(e.name.swapcase(), f["size-blocks"], f["type"], f["locked"]) for e, f in zip(entries, facts)] == [
        (name, str(blocks), ftype, "true" if locked else "false") for name, blocks, ftype, locked in listed]
    return entries


@pytest.fixture(scope="module")
def disk(tmp_path_factory):
    """The d64 and its P64 recordings: plain, and with each track's capture beginning inside a
    data block (so the block straddling the seam is cut in two)."""
    root = tmp_path_factory.mktemp("c1541")
    image = make_d64(root)
    tool = p64_tool()
    run(tool, str(image), str(root / "disk.p64"))
    run(tool, str(image), str(root / "seam.p64"), "seam")
    return image, root


def load(session, path):
    with open(path, "rb") as f:
        return session.load_media(f, "p64", device="c1541")


@pytest.mark.parametrize("recording", ["disk.p64", "seam.p64"])
def test_every_block_reads_equal_to_the_d64(disk, recording):
    image, root = disk
    d64 = image.read_bytes()
    with kolvatine.Session() as session:
        m = load(session, root / recording)
        sectors = m.bytestream().recognize_sectors()
        assert sectors.claim_count == 683 and sectors.location_count == 35
        report = sectors.inspect()
        assert (report.profile_id, report.grammar_id, report.grammar_name, report.payload_bytes) == (
            "c1541", "cbm-dos-record", "CBM DOS sector record", 256)
        assert report.contested == []
        assert [loss.code for loss in report.declared_loss] == ["byte-outside-a-record"]
        assert all(c.readable and c.rule is None and c.refusal is None and c.within_declaration
                   for c in report.claims)
        assert sorted((c.track, c.sector) for c in report.claims) == ADDRESSES
        # The header states the disk id as the drive writes it: the BAM's second id byte first.
        bam = d64_offset(18, 0)
        assert {(c.id_high, c.id_low) for c in report.claims} == {(d64[bam + 0xA2], d64[bam + 0xA3])}
        for loc in report.locations:
            track = loc.half_track_numerator
            assert (loc.half_track_denominator, loc.surface) == (1, 0)
            assert loc.records_declared == loc.headers == loc.records == loc.readable == sectors_on(track)
            assert (loc.failed_checksum, loc.runs_without_a_record) == (0, 0)
        for track, sector in ADDRESSES:
            at = d64_offset(track, sector)
            assert sectors.read_sector(track, sector) == d64[at:at + 256], (track, sector)
        assert 0 < sectors.resident_bytes <= sectors.backing_bytes


def test_a_p64_from_a_zip_reads_every_block(disk, tmp_path):
    """A P64 member is read chunk by chunk from its span of the archive (stored) or of its spool
    (deflated), under the archive's claim."""
    need("zip")
    image, root = disk
    d64 = image.read_bytes()
    with kolvatine.Session() as session:
        for level in ("-0", "-9"):
            archive = tmp_path / f"p64{level}.zip"
            run("zip", "-q", level, str(archive), "disk.d64", "disk.p64", cwd=root)
            holder = session.load_discovery(kolvatine.discover_media(archive, writable=False))
            m = session.load_media(holder.partition(0).filesystem().get_file("disk.p64").source(), "p64")
            assert (m.path, m.assurance.claim) == (str(archive), "library-opened")
            assert m.assurance.observed_bytes == (root / "disk.p64").stat().st_size
            sectors = m.bytestream().recognize_sectors()
            assert sectors.claim_count == 683
            for track, sector in ADDRESSES:
                at = d64_offset(track, sector)
                assert sectors.read_sector(track, sector) == d64[at:at + 256], (level, track, sector)


@pytest.mark.parametrize("recording", ["disk.p64", "seam.p64"])
def test_cbmdos_lists_like_cc1541_and_reads_every_file(disk, recording):
    image, root = disk
    disk_name, listed = cc1541_listing(image)
    with kolvatine.Session() as session:
        m = load(session, root / recording)
        # The medium's own direct partition, and the one the sector layer composes, open the same
        # namespace.
        spaces = [m.partition(0).filesystem_as("cbmdos"),
                  m.bytestream().recognize_sectors().partition().filesystem_as("cbmdos")]
        for space in spaces:
            assert space.kind == "cbmdos"
            entries = lists_like_cc1541(space, disk_name, listed)
            for entry, (_, _, _, data) in zip(entries, FILES):
                assert entry.size_bytes == len(data)
                assert space.read_file(entry.name) == data
                f = space.get_file(entry.name.swapcase())
                assert f.bytes() == data
                if len(data) > 10:
                    assert f.read_at(3, len(data) - 5) == data[3:-2]
            with pytest.raises(kolvatine.Error):
                space.get_file("BIG").read_at(1, 60000)
            with pytest.raises(kolvatine.Error) as info:
                space.write_file("NEW", b"x")
            assert (info.value.category, info.value.rule) == ("read-only", "namespace-not-writable")


def test_the_medium_keeps_one_sector_layer_for_its_door(disk):
    _, root = disk
    with kolvatine.Session() as session:
        m = load(session, root / "disk.p64")
        ident = m.identify()
        assert (ident.layers[0].kind, ident.layers[0].id, ident.layers[0].name) == ("image", "p64", "P64 flux image")
        assert any(line.startswith("the container declares loss") or "P64" in line for line in m.assurance.evidence)
        part = m.partition(0)
        assert (part.ordinal, part.is_direct, part.is_addressable, part.start_bytes, part.length_bytes) == (
            0, True, False, None, None)
        first = part.filesystem_as("cbmdos")
        second = part.filesystem_as("cbmdos")
        assert [repr(e) for e in first.entries("")] == [repr(e) for e in second.entries("")]


def test_read_refusals_name_the_rule(disk):
    _, root = disk
    with kolvatine.Session() as session:
        sectors = load(session, root / "disk.p64").bytestream().recognize_sectors()
        for (track, sector), text in [
            ((18, 19), "no record of this recording states track 18 sector 19; the family declares 19 sectors on "
                       "track 18, numbered from zero"),
            ((40, 0), "no record of this recording states track 40 sector 0; the family declares no track 40 at all: "
                      "its density map stops short of it"),
        ]:
            with pytest.raises(kolvatine.Error) as info:
                sectors.read_sector(track, sector)
            assert (info.value.category, info.value.rule) == ("not-found", "no-such-address")
            assert str(info.value) == f"invalid c1541 disk image: {text}"
        for args, name in [((256, 0), "track"), ((1, -1), "sector")]:
            with pytest.raises(OverflowError) as info:
                sectors.read_sector(*args)
            assert any(name in note for note in getattr(info.value, "__notes__", [name]))
        with pytest.raises(TypeError):
            sectors.read_sector("18", 0)


def test_a_layers_partition_declares_cbmdos_alone(disk, floppy):
    _, root = disk
    with kolvatine.Session() as session:
        part = load(session, root / "disk.p64").bytestream().recognize_sectors().partition()
        assert part.filesystem() is None
        with pytest.raises(kolvatine.Error) as info:
            part.filesystem_as("fat")
        assert (info.value.category, info.value.rule, str(info.value)) == (
            "unsupported", "unclaimed-namespace",
            "this partition is composed over a recording's own record layer, whose blocks are addressed by the "
            "recording rather than by position: the one namespace declared over it is 'cbmdos', not 'fat'")
        with pytest.raises(kolvatine.Error) as info:
            part.filesystem_as("CBMDOS")
        assert info.value.rule == "unclaimed-namespace"
        # cbmdos is a reading of a flux medium's own sectors, not of a block medium.
        raw = session.load_discovery_as(kolvatine.discover_media(floppy, writable=False), "pc-3.5-hd")
        with pytest.raises(kolvatine.Error) as info:
            raw.partition(0).filesystem_as("cbmdos")
        assert info.value.category == "unsupported" and "filesystem_as(\"cbmdos\")" in str(info.value)


def test_an_echoed_track_is_contested_and_read_only_where_its_copies_agree(disk, tmp_path):
    """Track 18 recorded a second time at half-track 37: every address on it is stated by two
    readable claims. Equal copies are served; where the second copy differs, the read names both
    places and serves neither."""
    image, _ = disk
    d64 = image.read_bytes()
    changed = bytearray(d64)
    at = d64_offset(18, 5)
    changed[at + 100] ^= 0xFF
    (tmp_path / "other.d64").write_bytes(bytes(changed))
    tool = p64_tool()
    run(tool, str(image), str(tmp_path / "echo.p64"), "echo", str(tmp_path / "other.d64"))
    with kolvatine.Session() as session:
        sectors = load(session, tmp_path / "echo.p64").bytestream().recognize_sectors()
        report = sectors.inspect()
        assert sectors.claim_count == 683 + 19
        assert [(c.track, c.sector, c.readable_claims) for c in report.contested] == [(18, s, 2) for s in range(19)]
        assert repr(report.contested[0]) == "ContestedAddress(track=18, sector=0, readable_claims=2)"
        echo = [loc for loc in report.locations if loc.half_track_denominator == 2]
        assert [(loc.half_track_numerator, loc.readable) for loc in echo] == [(37, 19)]
        assert sectors.read_sector(18, 4) == d64[d64_offset(18, 4):d64_offset(18, 4) + 256]
        with pytest.raises(kolvatine.Error) as info:
            sectors.read_sector(18, 5)
        assert (info.value.category, info.value.rule, str(info.value)) == (
            "unavailable", "address-disagrees",
            "invalid c1541 disk image: track 18 sector 5 is recorded readably at half-track 18, half-track 37/2 and "
            "they do not hold the same bytes; which one the disk means is not something this evidence answers")


def test_text_forms(disk):
    _, root = disk
    with kolvatine.Session() as session:
        sectors = load(session, root / "disk.p64").bytestream().recognize_sectors()
        report = sectors.inspect()
        assert repr(sectors) == "C1541Sectors(claims=683)"
        assert repr(report) == 'SectorReport(grammar_id="cbm-dos-record", claims=683)'
        assert repr(report.locations[17]) == "SectorLocation(half_track=18/1, readable=19/19)"
        claim = next(c for c in report.claims if (c.track, c.sector) == (18, 0))
        assert repr(claim) == "SectorClaim(track=18, sector=0, readable=true)"
        # Each block's checksum is the exclusive-or of its bytes, stated beside computed.
        assert claim.header_checksum_stated == claim.header_checksum_computed == 18 ^ 0 ^ claim.id_high ^ claim.id_low
        assert claim.has_data
        for cls in ("C1541Sectors", "SectorReport", "SectorLocation", "SectorClaim", "ContestedAddress"):
            assert cls in kolvatine.__all__
            with pytest.raises(TypeError):
                getattr(kolvatine, cls)()


@pytest.mark.parametrize("offset,patch,category,text", [
    (0, b"P64-1540", "invalid-image", "'{}' does not open with the eight bytes 'P64-1541' every P64 opens with"),
    (8, b"\x01\x00\x00\x00", "unsupported",
     "the file declares P64 format version 0x00000001, and this release claims version 0x00000000 only; refusing to "
     "touch it"),
    (20, b"\x00\x00\x00\x00", "invalid-image", "the chunk stream checksums to 0x"),
], ids=["signature", "version", "stream-crc"])
def test_a_damaged_p64_is_refused_before_it_is_admitted(disk, tmp_path, offset, patch, category, text):
    """The reader's whole refusal table is the C++ suite's; here a refusal reaches Python as the
    load's answer, and nothing is admitted."""
    _, root = disk
    data = bytearray((root / "disk.p64").read_bytes())
    data[offset:offset + len(patch)] = patch
    bad = tmp_path / "bad.p64"
    bad.write_bytes(bytes(data))
    with kolvatine.Session() as session:
        with pytest.raises(kolvatine.Error) as info:
            load(session, bad)
        assert info.value.category == category
        assert str(info.value).startswith("invalid p64 disk image: " + text.format(bad))
        assert session.media == []


def test_cbmdos_over_an_fm_or_mfm_recording_names_the_family_that_read_it(tmp_path):
    need("mformat")
    need("floptool")
    img, mfi = tmp_path / "fd.img", tmp_path / "fd.mfi"
    run("mformat", "-C", "-i", str(img), "-f", "1440", "::")
    run("floptool", "flopconvert", "pc", "mfi", str(img), str(mfi))
    with kolvatine.Session() as session, open(mfi, "rb") as f:
        m = session.load_media(f, "mfi", device="pc-3.5-hd")
        with pytest.raises(kolvatine.Error) as info:
            m.partition(0).filesystem_as("cbmdos")
        assert (info.value.category, info.value.rule, str(info.value)) == (
            "unsupported", None,
            "this medium's records were recognized by the 'ibm-id-data-record' family, whose claims                  "
            "are not CBM DOS sectors; the CBM DOS namespace opens over a 1541                  recording and nothing "
            "else")
