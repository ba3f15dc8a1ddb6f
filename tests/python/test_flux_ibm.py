"""FM/MFM recordings through the module: MAME floppy images and HxC MFM containers made by
floptool from floppy images, loaded as flux media, climbed to their sectors and read back
against the source image and mtools' own view of the volume on it."""
import itertools
import math
import os
import random
import struct
import subprocess
import zlib

import pytest

import kolvatine
from conftest import need, run

# name, device, cylinders, heads, sectors, mformat size
DISKS = [
    ("hd144", "pc-3.5-hd", 80, 2, 18, "1440"),
    ("dd720", "h37-dd", 80, 2, 9, "720"),
]

def tagged_image(cylinders, heads, sectors):
    """Every 512-byte sector tagged with its own C/H/R and filled from its block number."""
    out = bytearray()
    block = 0
    for c in range(cylinders):
        for h in range(heads):
            for r in range(1, sectors + 1):
                sector = bytearray(random.Random(block).randbytes(512))
                tag = f"C{c:02}H{h}R{r:02}".encode()
                for at in range(0, 64, 16):
                    sector[at:at + len(tag)] = tag
                out += sector
                block += 1
    return bytes(out)


def floptool(kind, src, dst):
    need("floptool")
    run("floptool", "flopconvert", "pc", kind, str(src), str(dst))


@pytest.fixture(scope="module")
def recordings(tmp_path_factory):
    """For each disk: the tagged source image and its MFI."""
    need("floptool")
    root = tmp_path_factory.mktemp("flux")
    made = {}
    for name, device, c, h, s, _ in DISKS:
        image = root / f"{name}.img"
        image.write_bytes(tagged_image(c, h, s))
        floptool("mfi", image, root / f"{name}.mfi")
        made[name] = (image, root / f"{name}.mfi")
    return made


@pytest.fixture(scope="module")
def hxc720(tmp_path_factory):
    root = tmp_path_factory.mktemp("hxc")
    image = root / "dd.img"
    image.write_bytes(tagged_image(80, 2, 9))
    floptool("mfm", image, root / "dd.mfm")
    return image, root / "dd.mfm"


def load(session, path, fmt, device):
    with open(path, "rb") as f:
        return session.load_media(f, fmt, device=device)


@pytest.mark.parametrize("name,device,c,h,s,size", DISKS, ids=[d[0] for d in DISKS])
def test_mfi_sectors_and_extent_equal_the_source(recordings, name, device, c, h, s, size):
    image_path, mfi = recordings[name]
    image = image_path.read_bytes()
    with kolvatine.Session() as session:
        m = load(session, mfi, "mfi", device)
        ident = m.identify()
        assert [(l.kind, l.id) for l in ident.layers] == [("image", "mfi"), ("physical-media", m.article)]
        assert ident.layers[0].name == "MAME floppy image"
        assert ident.layers[0].size.current_bytes == os.path.getsize(mfi)
        assert not any("projected-angle" in line for line in m.assurance.evidence)
        sectors = m.bytestream().recognize_ibm_sectors()
        g = sectors.geometry()
        assert (g.cylinders, g.heads, g.sectors_per_track, g.first_sector, g.sector_bytes) == (c, h, s, 1, 512)
        assert g.length_bytes == len(image)
        assert sectors.claim_count == c * h * s
        assert all(claim.readable for claim in sectors.inspect().claims)
        for cyl in range(c):
            for head in range(h):
                for r in range(1, s + 1):
                    at = ((cyl * h + head) * s + (r - 1)) * 512
                    assert sectors.read_sector(cyl, head, r) == image[at:at + 512]
        part = sectors.partition()
        assert (part.ordinal, part.is_direct, part.is_addressable, part.start_bytes, part.length_bytes) == (
            0, True, True, 0, len(image))
        extent = part.volume()
        assert extent.read_at(0, len(image)) == image
        # Across a sector boundary, and across a track boundary.
        assert extent.read_at(500, 30) == image[500:530]
        track = s * 512
        assert extent.read_at(track - 7, 14) == image[track - 7:track + 7]


@pytest.fixture(scope="module")
def fat_recordings(tmp_path_factory):
    need("mformat")
    root = tmp_path_factory.mktemp("fat")
    made = {}
    for name, device, c, h, s, size in DISKS:
        img = root / f"{name}.img"
        run("mformat", "-C", "-i", str(img), "-f", size, "-v", "FLUXVOL", "::")
        run("mmd", "-i", str(img), "::SUB")
        for n, length in (("A.TXT", 1000), ("SUB/B.BIN", 40000)):
            data = random.Random(n).randbytes(length)
            (root / "payload").write_bytes(data)
            run("mcopy", "-i", str(img), str(root / "payload"), f"::{n}")
        floptool("mfi", img, root / f"{name}.mfi")
        made[name] = (img, root / f"{name}.mfi")
    return made


@pytest.mark.parametrize("name,device", [(d[0], d[1]) for d in DISKS])
def test_fat_over_mfi_lists_and_reads_as_mtools(fat_recordings, name, device):
    img, mfi = fat_recordings[name]
    listing = run("mdir", "-i", str(img), "-/", "-b", "::").stdout.decode().split()
    expected = sorted(p.removeprefix("::/").rstrip("/") for p in listing)
    with kolvatine.Session() as session:
        m = load(session, mfi, "mfi", device)
        space = m.bytestream().recognize_ibm_sectors().partition().filesystem_as("fat")
        assert space.kind == "FAT12"
        names = sorted([e.name for e in space.entries("")] + ["SUB/" + e.name for e in space.entries("SUB")])
        assert names == expected
        for path in ("A.TXT", "SUB/B.BIN"):
            assert space.read_file(path) == run("mtype", "-i", str(img), f"::{path}").stdout
        # A recording's own records are read, never written.
        with pytest.raises(kolvatine.Error) as info:
            space.write_file("NEW.TXT", b"x")
        assert (info.value.category, info.value.rule) == ("read-only", "namespace-not-writable")
        with pytest.raises(kolvatine.Error) as info:
            space.write_at(0, b"x")
        assert (str(info.value), info.value.category) == (
            "invalid ibm disk image: this extent is composed over a recording's own records, and lowering a byte "
            "back into a record is not delivered: a write here would have to decide where the cell boundaries "
            "move, which is the recording's question and not this seam's", "read-only")


# ---- containers taken out of an archive's namespace ----

# kind: archive extension, the archiver's command (run in the member's directory)
ARCHIVERS = {
    "zip-stored": ("zip", ["zip", "-q", "-0"]),
    "zip-deflated": ("zip", ["zip", "-q", "-9"]),
    "7z": ("7z", ["7zz", "a", "-t7z", "-bd"]),
}


def archive_of(kind, member, root):
    ext, command = ARCHIVERS[kind]
    need(command[0])
    path = root / f"{kind}.{ext}"
    # A file ahead of the member, so its bytes lie past the start of the archive.
    (member.parent / "ahead.txt").write_bytes(b"ahead of the container\n" * 500)
    run(*command, str(path), "ahead.txt", member.name, cwd=member.parent)
    return path, ext


@pytest.fixture(scope="module")
def hd144(recordings):
    return recordings["hd144"]


@pytest.mark.parametrize("kind,fmt,device", [
    ("zip-stored", "mfi", "pc-3.5-hd"),
    ("zip-deflated", "mfi", "pc-3.5-hd"),
    ("7z", "mfi", "pc-3.5-hd"),
    ("zip-deflated", "hxc-mfm", "h37-dd"),
])
def test_a_container_from_an_archive_loads_and_reads_equal(hd144, hxc720, tmp_path, kind, fmt, device):
    image_path, container = hd144 if fmt == "mfi" else hxc720
    image = image_path.read_bytes()
    member = tmp_path / f"disk.{fmt}"
    member.write_bytes(container.read_bytes())
    archive, ext = archive_of(kind, member, tmp_path)
    size = member.stat().st_size
    with kolvatine.Session() as session:
        direct = load(session, container, fmt, device)
        # Opened by path: the library holds the claim, and the member rides it.
        holder = session.load_discovery(kolvatine.discover_media(archive, writable=False))
        source = holder.partition(0).filesystem().get_file(member.name).source()
        m = session.load_media(source, fmt, device=device)
        assert repr(source) == "FileSource(consumed)"
        assert (m.path, m.image_path, m.image_size_bytes) == (str(archive), str(archive), size)
        a = m.assurance
        assert (a.claim, a.access, a.outcome, a.observed_bytes, a.readable) == (
            "library-opened", "read-only", "verified", size, [(0, size)])
        assert a.evidence == direct.assurance.evidence
        assert m.identify().layers[0].size.current_bytes == size
        sectors = m.bytestream().recognize_ibm_sectors()
        assert sectors.geometry().length_bytes == len(image)
        assert sectors.partition().volume().read_at(0, len(image)) == image
        with pytest.raises(kolvatine.Error) as info:
            m.read_at(0, 1)
        assert f"and '{archive}' holds a flux medium" in str(info.value)
        # The caller's own handle onto the archive: the caller's claim, which the member rides.
        with open(archive, "rb") as f:
            handed = session.load_media(f, ext)
        m2 = session.load_media(handed.partition(0).filesystem().get_file(member.name).source(), fmt, device=device)
        assert (m2.assurance.claim, m2.assurance.evidence) == ("caller-opened", a.evidence)
        assert direct.assurance.claim == "caller-opened"


def test_a_refused_member_names_the_archive_and_consumes_the_source(recordings, tmp_path):
    """The member's own bytes are read, not the archive's: a cut MFI is refused as the reader
    refuses it on a file of its own, naming the archive it came from."""
    _, mfi = recordings["dd720"]
    member = tmp_path / "cut.mfi"
    member.write_bytes(mfi.read_bytes()[:40])
    archive, _ = archive_of("zip-deflated", member, tmp_path)
    with kolvatine.Session() as session:
        holder = session.load_discovery(kolvatine.discover_media(archive, writable=False))
        source = holder.partition(0).filesystem().get_file("cut.mfi").source()
        with pytest.raises(kolvatine.Error) as info:
            session.load_media(source, "mfi", device="h37-dd")
        assert (str(info.value), info.value.category) == (
            f"invalid mfi disk image: '{archive}' states 80x2 tracks, whose table runs to 2592 and the artifact "
            "holds 40", "invalid-image")
        assert repr(source) == "FileSource(consumed)"
        assert session.media == [holder.id]


def test_hdos_and_cpm_declarations_reach_their_readers(fat_recordings):
    """A declared namespace other than FAT is read by its own adapter over the same extent (and
    refuses a FAT volume by name); cbmdos is not a reading of an FM or MFM extent."""
    _, mfi = fat_recordings["dd720"]
    with kolvatine.Session() as session:
        sectors = load(session, mfi, "mfi", "h37-dd").bytestream().recognize_ibm_sectors()
        assert repr(sectors) == "IbmSectors(claims=1440)"
        assert repr(sectors.geometry()) == "IbmGeometry(cylinders=80, heads=2, sectors_per_track=9, sector_bytes=512)"
        assert repr(sectors.inspect()) == 'IbmSectorReport(encoding_id="ibm-mfm", claims=1440)'
        assert repr(sectors.inspect().claims[0]) == "IbmSectorClaim(cylinder=0, head=0, sector=1, readable=true)"
        with pytest.raises(OverflowError):
            sectors.read_sector(256, 0, 1)
        part = sectors.partition()
        assert part.filesystem() is None
        with pytest.raises(kolvatine.Error) as info:
            part.check_type("dos-primary")
        assert info.value.rule == "no-declared-type"
        for declared in ("hdos", "cbmdos"):
            with pytest.raises(kolvatine.Error) as info:
                part.filesystem_as(declared)
            assert info.value.category in ("unsupported", "invalid-image", "not-found")
        with pytest.raises(kolvatine.Error) as info:
            part.record_as("dos-1.44")
        assert (info.value.rule, str(info.value)) == (
            "partition-no-extent",
            "this partition is composed over a recording's own layer, which is a disk somebody already recorded; "
            "a layout is recorded onto a blank article its author made")


def test_hxc_720_reads_equal_under_its_heath_type(hxc720, tmp_path):
    image_path, mfm = hxc720
    image = image_path.read_bytes()
    with kolvatine.Session() as session:
        m = load(session, mfm, "hxc-mfm", "h37-dd")
        assert m.assurance.evidence[0].startswith("an HxC MFM container of 80 track(s) by 2 side(s)")
        assert not any(" declares loss " in line for line in m.assurance.evidence)
        sectors = m.bytestream().recognize_ibm_sectors()
        g = sectors.geometry()
        assert (g.cylinders, g.heads, g.sectors_per_track, g.first_sector, g.sector_bytes) == (80, 2, 9, 1, 512)
        assert sectors.partition().volume().read_at(0, len(image)) == image
    # A track the container lists with no cells is absent, declared in a loss line that closes
    # the medium's evidence; a read reaching it meets the hole.
    data = bytearray(mfm.read_bytes())
    last = list(hxc_tracks(data))[-1]
    list_at = struct.unpack_from("<I", data, 15)[0]
    struct.pack_into("<I", data, list_at + 11 * (80 * 2 - 1) + 3, 0)
    assert last[:2] == (79, 1)
    path = tmp_path / "short.mfm"
    path.write_bytes(bytes(data))
    with kolvatine.Session() as session:
        m = load(session, path, "hxc-mfm", "h37-dd")
        assert m.assurance.evidence[-1] == (
            "the container declares loss 'hxc-mfm.track-holds-no-cells' \u00d7 1: the container states these tracks "
            "and holds no cells for them; they are absent from the medium rather than present and empty")
        assert m.identify().evidence == m.assurance.evidence
        extent = m.bytestream().recognize_ibm_sectors().partition().volume()
        assert extent.read_at(0, 1024) == image[:1024]
        with pytest.raises(kolvatine.Error) as info:
            extent.read_at(len(image) - 512, 512)
        assert (str(info.value), info.value.category) == (
            "invalid ibm disk image: no record of this recording states cylinder 79, head 1, sector 9", "not-found")


def test_hxc_144_is_refused_by_the_bit_rate(tmp_path):
    need("mformat")
    img = tmp_path / "hd.img"
    run("mformat", "-C", "-i", str(img), "-f", "1440", "::")
    floptool("mfm", img, tmp_path / "hd.mfm")
    with kolvatine.Session() as session, pytest.raises(kolvatine.Error) as info:
        load(session, tmp_path / "hd.mfm", "hxc-mfm", "pc-3.5-hd")
    assert str(info.value) == (
        f"invalid hxc-mfm disk image: '{tmp_path / 'hd.mfm'}' states 250 kbit/s and the family 'pc-3.5-hd' records "
        "500 kbit/s, a cell rate of 1000000 bit/s; the rate is fixed and a mismatch is refused rather than clocked at "
        "a rate nobody stated")
    assert info.value.category == "invalid-image"


HEADER_CASES = [
    # offset, packed value, expected text after the name (None: loads)
    ("sides", 9, b"\x01", " records 1 side(s) and the family 'heath-h17-4-soft' records 2; a recording of one is "
                          "not a recording of the other"),
    ("rate-within", 12, struct.pack("<H", 254), None),
    ("rate-past", 12, struct.pack("<H", 256), " states 256 kbit/s and the family 'heath-h17-4-soft' records 250 "
                                             "kbit/s, a cell rate of 500000 bit/s; the rate is fixed and a mismatch is "
                                             "refused rather than clocked at a rate nobody stated"),
    ("rpm", 10, struct.pack("<H", 360), " states 360 RPM and the family 'heath-h17-4-soft' turns at 300; the "
                                        "rotation is the family's and a mismatch is refused"),
    ("rpm-stated", 10, struct.pack("<H", 300), None),
]


@pytest.mark.parametrize("label,offset,patch,tail", HEADER_CASES, ids=[c[0] for c in HEADER_CASES])
def test_hxc_header_refusals(hxc720, tmp_path, label, offset, patch, tail):
    data = bytearray(hxc720[1].read_bytes())
    data[offset:offset + len(patch)] = patch
    path = tmp_path / "patched.mfm"
    path.write_bytes(bytes(data))
    with kolvatine.Session() as session:
        if tail is None:
            assert load(session, path, "hxc-mfm", "h37-dd").bytestream().recognize_ibm_sectors().claim_count == 1440
            return
        with pytest.raises(kolvatine.Error) as info:
            load(session, path, "hxc-mfm", "h37-dd")
        assert str(info.value) == f"invalid hxc-mfm disk image: '{path}'" + tail


# ---- a corrupted data byte, a missing sector, holes ----

def mfm_bits(track):
    return [(byte >> (7 - i)) & 1 for byte in track for i in range(8)]


def pack_bits(bits):
    out = bytearray(len(bits) // 8)
    for i, b in enumerate(bits):
        if b:
            out[i // 8] |= 0x80 >> (i % 8)
    return bytes(out)


def decode_byte(bits, at):
    return sum(bits[at + 2 * i + 1] << (7 - i) for i in range(8))


SYNC = [int(c) for c in f"{0x4489:016b}"]


def find_field(bits, mark, start=0):
    """The cell index of the byte after three A1 syncs and `mark`."""
    i = start
    n = len(bits)
    while i + 64 <= n:
        if bits[i:i + 16] == SYNC and bits[i + 16:i + 32] == SYNC and bits[i + 32:i + 48] == SYNC \
                and decode_byte(bits, i + 48) == mark:
            return i + 64
        i += 1
    raise AssertionError("no field")


def hxc_tracks(data):
    tracks, sides = struct.unpack_from("<HB", data, 7)
    list_at = struct.unpack_from("<I", data, 15)[0]
    for k in range(tracks * sides):
        t, side, size, offset = struct.unpack_from("<HBII", data, list_at + 11 * k)
        yield t, side, offset, size


def rewrite_track(data, track, side, change):
    for t, sd, offset, size in hxc_tracks(data):
        if (t, sd) == (track, side):
            bits = mfm_bits(data[offset:offset + size])
            change(bits)
            data[offset:offset + size] = pack_bits(bits)
            return
    raise AssertionError("no track")


def flip_data_bit(bits, byte_at, bit):
    """Flips data bit `bit` (0 = most significant) of the byte at cell `byte_at`, keeping MFM's
    clock rule for the two clock cells around it."""
    data_cell = byte_at + 2 * bit + 1
    bits[data_cell] ^= 1
    for clock in (data_cell - 1, data_cell + 1):
        bits[clock] = 1 if bits[clock - 1] == 0 and bits[clock + 1] == 0 else 0


def test_corrupted_data_byte_gives_an_unreadable_claim_with_both_checks(hxc720, tmp_path):
    image = hxc720[0].read_bytes()
    data = bytearray(hxc720[1].read_bytes())

    def corrupt(bits):
        idam = find_field(bits, 0xFE)
        assert [decode_byte(bits, idam + 16 * k) for k in range(3)] == [0, 0, 1]
        flip_data_bit(bits, find_field(bits, 0xFB, idam) + 16 * 100, 4)

    rewrite_track(data, 0, 0, corrupt)
    path = tmp_path / "bad.mfm"
    path.write_bytes(bytes(data))
    with kolvatine.Session() as session:
        sectors = load(session, path, "hxc-mfm", "h37-dd").bytestream().recognize_ibm_sectors()
        bad = [c for c in sectors.inspect().claims if (c.cylinder, c.head, c.sector) == (0, 0, 1)]
        assert len(bad) == 1 and not bad[0].readable and bad[0].has_data
        assert bad[0].header_checksum_stated == bad[0].header_checksum_computed
        assert bad[0].data_checksum_stated != bad[0].data_checksum_computed
        assert any(l.code == "unreadable-record" and l.count == 1 for l in sectors.inspect().declared_loss)
        with pytest.raises(kolvatine.Error) as info:
            sectors.read_sector(0, 0, 1)
        c = bad[0]
        assert (str(info.value), info.value.category, info.value.rule) == (
            f"invalid ibm disk image: cylinder 0, head 0, sector 1 is stated and not readable: its id check is "
            f"{c.header_checksum_stated:#06x} against {c.header_checksum_computed:#06x} computed, and its data check "
            f"{c.data_checksum_stated:#06x} against {c.data_checksum_computed:#06x}; nothing is repaired and nothing "
            "is filled in", "unavailable", None)
        extent = sectors.partition().volume()
        # A read into the hole is refused naming the address; reads beside it answer.
        with pytest.raises(kolvatine.Error, match="cylinder 0, head 0, sector 1 is stated and not readable"):
            extent.read_at(500, 20)
        assert extent.read_at(512, 1024) == image[512:1536]


def test_a_missing_sector_number_is_refused_by_the_geometry(hxc720, tmp_path):
    data = bytearray(hxc720[1].read_bytes())
    # Break sector 5's id mark on every track, so no record states sector 5 at all.
    for t, side, offset, size in list(hxc_tracks(data)):
        bits = mfm_bits(data[offset:offset + size])
        at = 0
        for _ in range(5):
            at = find_field(bits, 0xFE, at)
        flip_data_bit(bits, at - 16, 7)  # the FE mark byte becomes FF: no id field opens here
        data[offset:offset + size] = pack_bits(bits)
    path = tmp_path / "holes.mfm"
    path.write_bytes(bytes(data))
    with kolvatine.Session() as session:
        sectors = load(session, path, "hxc-mfm", "h37-dd").bytestream().recognize_ibm_sectors()
        assert sectors.claim_count == 80 * 2 * 8
        for attempt in (sectors.geometry, sectors.partition):
            with pytest.raises(kolvatine.Error) as info:
                attempt()
            assert (str(info.value), info.value.category) == (
                "invalid ibm disk image: this recording's sector numbers run from 1 to 9 and state none numbered 5; "
                "a linear extent needs a contiguous run, and inventing the gap would shift every record after it",
                "unsupported")
        with pytest.raises(kolvatine.Error) as info:
            sectors.read_sector(0, 0, 5)
        assert (str(info.value), info.value.category) == (
            "invalid ibm disk image: no record of this recording states cylinder 0, head 0, sector 5", "not-found")


# ---- one damaged id field ----

def put_byte(bits, at, value):
    """Writes `value` as the MFM byte whose 16 cells start at `at`, with lawful clocks, and
    mends the clock cell after it, which follows the byte's last data bit."""
    for i in range(8):
        bits[at + 2 * i + 1] = (value >> (7 - i)) & 1
    for clock in range(at, at + 18, 2):
        bits[clock] = 1 if bits[clock - 1] == 0 and bits[clock + 1] == 0 else 0


def rewrite_mfi_track(data, index, change):
    """Hands track `index` of an MFI to `change` as cells, and stores it back at the end of the
    file. floptool places every transition on a grid of cells from a phase, so the cells are the
    transitions' positions on that grid, and the changed cells go back onto the same grid."""
    offset, size = struct.unpack_from("<II", data, 32 + 16 * index)
    raw = zlib.decompress(bytes(data[offset:offset + size]))
    records = struct.unpack(f"<{len(raw) // 4}I", raw)
    assert all(r >> 28 == 0 for r in records)
    positions = list(itertools.accumulate(r & 0x0FFFFFFF for r in records))
    cell = math.gcd(*(b - a for a, b in zip(positions, positions[1:])))
    phase = positions[0] % cell
    bits = [0] * ((positions[-1] - phase) // cell + 1)
    for p in positions:
        bits[(p - phase) // cell] = 1
    change(bits)
    positions = [phase + i * cell for i, b in enumerate(bits) if b]
    raw = struct.pack(f"<{len(positions)}I", *(b - a for a, b in zip([0] + positions, positions)))
    packed = zlib.compress(raw)
    struct.pack_into("<III", data, 32 + 16 * index, len(data), len(packed), len(raw))
    data += packed


DAMAGED = (60, 1, 5)  # in free space: no file of the volume reaches it

# the id byte its damage rewrites (0 cylinder, 1 head, 2 sector, 3 size code), and what it states
ID_DAMAGE = [
    ("another-sector", 2, 6),  # a sector the same track holds, recorded after it
    ("sector-0", 2, 0),
    ("another-head", 1, 9),
    ("cylinder-past-the-last", 0, 80),
    ("another-size-code", 3, 3),
]


def with_damaged_id(fmt, container, which, value):
    """The container with the id field of DAMAGED rewritten to state `value` in its byte
    `which`, its check left as it was, so the check fails."""
    def change(bits):
        at = 0
        while True:
            at = find_field(bits, 0xFE, at)
            if [decode_byte(bits, at + 16 * k) for k in range(3)] == list(DAMAGED):
                put_byte(bits, at + 16 * which, value)
                return

    data = bytearray(container.read_bytes())
    c, h, _ = DAMAGED
    if fmt == "mfi":
        rewrite_mfi_track(data, c * 2 + h, change)
    else:
        rewrite_track(data, c, h, change)
    return bytes(data)


@pytest.fixture(scope="module")
def fat720(tmp_path_factory):
    """A 720 KB FAT12 volume mtools wrote, with files in the root and a subdirectory, as an MFI
    and an HxC MFM container from floptool; with mtools' listing and copies of its files."""
    need("mformat")
    need("floptool")
    root = tmp_path_factory.mktemp("fat720")
    img = root / "fd.img"
    run("mformat", "-C", "-i", str(img), "-f", "720", "-v", "DAMAGED", "::")
    run("mmd", "-i", str(img), "::SUB")
    for n, length in (("A.TXT", 700), ("B.BIN", 30000), ("SUB/C.BIN", 70000), ("SUB/D.TXT", 5)):
        (root / "payload").write_bytes(random.Random(n).randbytes(length))
        run("mcopy", "-i", str(img), str(root / "payload"), f"::{n}")
    listing = sorted(p.removeprefix("::/").rstrip("/")
                     for p in run("mdir", "-i", str(img), "-/", "-b", "::").stdout.decode().split())
    files = {p: run("mtype", "-i", str(img), f"::{p}").stdout for p in ("A.TXT", "B.BIN", "SUB/C.BIN", "SUB/D.TXT")}
    containers = {}
    for fmt, kind in (("mfi", "mfi"), ("hxc-mfm", "mfm")):
        containers[fmt] = root / f"fd.{kind}"
        floptool(kind, img, containers[fmt])
    return img.read_bytes(), containers, listing, files


@pytest.mark.parametrize("fmt", ["mfi", "hxc-mfm"])
@pytest.mark.parametrize("label,which,value", ID_DAMAGE, ids=[d[0] for d in ID_DAMAGE])
def test_a_damaged_id_leaves_the_geometry_and_the_files(fat720, tmp_path, fmt, label, which, value):
    image, containers, listing, files = fat720
    path = tmp_path / f"damaged.{fmt}"
    path.write_bytes(with_damaged_id(fmt, containers[fmt], which, value))
    shape = lambda g: (g.cylinders, g.heads, g.sectors_per_track, g.first_sector, g.sector_bytes, g.length_bytes)
    with kolvatine.Session() as session:
        undamaged = shape(load(session, containers[fmt], fmt, "h37-dd").bytestream().recognize_ibm_sectors().geometry())
        assert undamaged == (80, 2, 9, 1, 512, len(image))
        sectors = load(session, path, fmt, "h37-dd").bytestream().recognize_ibm_sectors()
        # The damage took: one claim states the new value, and its own check disagrees with it.
        report = sectors.inspect()
        assert sectors.claim_count == 1440
        [damaged] = [c for c in report.claims if c.header_checksum_stated != c.header_checksum_computed]
        stated = [damaged.cylinder, damaged.head, damaged.sector, damaged.size_code]
        expected = [*DAMAGED, 2]
        expected[which] = value
        assert (stated, damaged.location, damaged.surface) == (expected, DAMAGED[0], DAMAGED[1])
        assert [(l.code, l.count) for l in report.declared_loss] == [("unreadable-record", 1)]

        assert shape(sectors.geometry()) == undamaged
        space = sectors.partition().filesystem_as("fat")
        names = sorted([e.name for e in space.entries("")] + ["SUB/" + e.name for e in space.entries("SUB")])
        assert names == listing
        for name, contents in files.items():
            assert space.read_file(name) == contents, name

        # The damaged sector is refused by name at its own address, and every other one reads
        # where a sector image holds it.
        c, h, r = DAMAGED
        if label == "another-size-code":
            # Its address is still its own: the damaged record states it, and is refused.
            own = (f"invalid ibm disk image: cylinder {c}, head {h}, sector {r} is stated and not readable: its id "
                   f"check is {damaged.header_checksum_stated:#06x} against {damaged.header_checksum_computed:#06x} "
                   f"computed, and its data check {damaged.data_checksum_stated:#06x} against "
                   f"{damaged.data_checksum_computed:#06x}; nothing is repaired and nothing is filled in", "unavailable")
        else:
            own = f"invalid ibm disk image: no record of this recording states cylinder {c}, head {h}, sector {r}", \
                "not-found"
        at = ((c * 2 + h) * 9 + r - 1) * 512
        extent = sectors.partition().volume()
        for read in (lambda: sectors.read_sector(c, h, r), lambda: extent.read_at(at, 512)):
            with pytest.raises(kolvatine.Error) as info:
                read()
            assert (str(info.value), info.value.category) == own
        assert extent.read_at(0, at) == image[:at]
        assert extent.read_at(at + 512, len(image) - at - 512) == image[at + 512:]
        if label == "another-sector":
            # The sound record after the damaged one answers the address both state.
            assert sectors.read_sector(c, h, value) == image[at + 512:at + 1024]


# ---- the ladder on a medium, refusals, release ----

def test_ladder_rungs_are_kept_and_owned_layers_are_separate(hxc720):
    with kolvatine.Session() as session:
        m = load(session, hxc720[1], "hxc-mfm", "h37-dd")
        b1, b2 = m.bitstream(), m.bitstream()
        assert b1.backing_bytes == b2.backing_bytes > 0 and b1.location_count == 160
        assert repr(b1) == "Bitstream(locations=160)"
        assert all(l.recorded_bits + l.resolved_bits == l.cells for l in b1.inspect().locations)
        kept = m.bytestream()
        assert kept.inspect().codec_id == "ibm-mfm" and kept.location_count == 160
        assert repr(kept.inspect()) == 'BytestreamReport(codec_id="ibm-mfm", locations=160)'
        own1, own2 = b1.materialize_bytestream(), b1.materialize_bytestream(cache_bytes=None)
        assert own1.backing_bytes == own2.backing_bytes == kept.backing_bytes
        with pytest.raises(OverflowError):
            b1.materialize_bytestream(cache_bytes=-1)
        with pytest.raises(kolvatine.Error) as info:
            kept.recognize_sectors()
        assert (str(info.value), info.value.category) == (
            "this recording's records were recognized by the 'ibm-id-data-record' family,                  whose "
            "claims are not CBM DOS sectors", "io")


def test_flux_medium_refuses_byte_plane_verbs_and_block_media_refuse_flux(hxc720, floppy):
    with kolvatine.Session() as session:
        m = load(session, hxc720[1], "hxc-mfm", "h37-dd")
        with pytest.raises(kolvatine.Error) as info:
            m.read_at(0, 1)
        assert str(info.value) == (
            f"invalid hxc-mfm disk image: 'read_at' addresses a byte plane and '{hxc720[1]}' holds a flux medium, "
            "whose recording is pulses in an exact rotational frame (P13): its content is reached through the "
            "presentation ladder — bitstream(), bytestream(), and the namespace door of the direct partition it bears")
        a = m.assurance
        assert (a.outcome, a.access, a.condition) == ("verified", "read-only", None)
        raw = session.load_discovery_as(kolvatine.discover_media(floppy, writable=False), "pc-3.5-hd")
        with pytest.raises(kolvatine.Error) as info:
            raw.bitstream()
        assert info.value.category == "unsupported" and str(info.value).startswith("'bitstream' reads a flux")


def test_location_bytes_spans(hxc720):
    with kolvatine.Session() as session:
        stream = load(session, hxc720[1], "hxc-mfm", "h37-dd").bytestream()
        loc = stream.location(0)
        n = loc.bytes
        assert repr(loc) == f"LocationBytes(track=0, bytes={n})" and n > 0
        assert loc.read_at(0, 0) == b"" and loc.read_at(n, 0) == b""
        assert loc.read_at(0, 1) == b"\xa1"  # framing starts at an address mark
        with pytest.raises(kolvatine.Error) as info:
            loc.read_at(n, 1)
        assert str(info.value) == (
            f"invalid heath-h17-4-soft disk image: track 0 holds {n} framed bytes and the read wants {n}..{n + 1}: "
            "nothing before the first frame is a byte at all, and nothing past the circle's last frame is either")
        with pytest.raises(kolvatine.Error) as info:
            loc.read_at(2**64 - 1, 2)
        assert str(info.value).endswith("the read's extent does not fit in an offset")
        with pytest.raises(kolvatine.Error) as info:
            loc.read_at(0, 2**63)  # judged before any buffer is taken
        assert info.value.category == "invalid-image"
        with pytest.raises(kolvatine.Error) as info:
            stream.location(80)
        assert (str(info.value), info.value.category) == (
            "this bytestream holds no track 80: the medium beneath it carried 160 locations, and a track it does not "
            "hold is absent rather than blank", "not-found")


def test_every_member_after_release(hxc720):
    s = kolvatine.Session()
    m = load(s, hxc720[1], "hxc-mfm", "h37-dd")
    bits, stream = m.bitstream(), m.bytestream()
    loc = stream.location(3)
    sectors = stream.recognize_ibm_sectors()
    part = sectors.partition()
    space = part.volume()
    s.release_media(m.id)
    for call, text in [
        (lambda: m.bitstream(), "this medium was released"),
        (lambda: m.bytestream(), "this medium was released"),
        (lambda: bits.location_count, "the medium this bitstream reads was released"),
        (lambda: bits.backing_bytes, "the medium this bitstream reads was released"),
        (lambda: bits.resident_bytes, "the medium this bitstream reads was released"),
        (lambda: bits.materialize_bytestream(), "the medium this bitstream reads was released"),
        (lambda: stream.location_count, "the medium this bytestream reads was released"),
        (lambda: stream.backing_bytes, "the medium this bytestream reads was released"),
        (lambda: stream.resident_bytes, "the medium this bytestream reads was released"),
        (lambda: stream.location(3), "the medium this bytestream reads was released"),
        (lambda: stream.recognize_ibm_sectors(), "the medium this bytestream reads was released"),
        (lambda: stream.recognize_sectors(), "the medium this bytestream reads was released"),
        (lambda: loc.read_at(0, 1), "the medium this bytestream reads was released"),
    ]:
        with pytest.raises(kolvatine.Error) as info:
            call()
        assert (str(info.value), info.value.category, info.value.rule) == (text, "not-found", None)
    # What was stored answers, and the sector layer is owned: it outlives the medium.
    assert repr(bits) == "Bitstream(locations=160)" and bits.inspect().profile_id == "heath-h17-4-soft"
    assert stream.inspect().codec_id == "ibm-mfm" and repr(stream) == "Bytestream(locations=160)"
    assert (loc.track, repr(loc)) == (3, f"LocationBytes(track=3, bytes={loc.bytes})")
    assert sectors.read_sector(0, 0, 1) == hxc720[0].read_bytes()[:512]
    assert space.read_at(0, 512) == hxc720[0].read_bytes()[:512]


@pytest.mark.parametrize("fmt,reader", [("mfi", "MFI"), ("hxc-mfm", "HxC MFM")])
def test_an_oversized_container_is_refused_before_it_is_read(tmp_path, fmt, reader):
    path = tmp_path / "huge.bin"
    with open(path, "wb") as f:
        f.truncate(67108864 + 1)  # sparse: nothing is written, and nothing should be read
    with kolvatine.Session() as session, pytest.raises(kolvatine.Error) as info:
        load(session, path, fmt, "h37-dd")
    assert (str(info.value), info.value.category) == (
        f"invalid {fmt} disk image: '{path}' is 67108865 bytes and the {reader} reader is bounded to 67108864",
        "unsupported")


# ---- HDOS and CP/M over an FM recording: a test-side FM track writer ----

def fm_cells(byte, clock=0xFF):
    return [bit for i in range(7, -1, -1) for bit in ((clock >> i) & 1, (byte >> i) & 1)]


def fm_hxc(image, tracks, sectors, sector_bytes=256):
    """An HxC MFM container of one side, FM at 125 kbit/s, 300 RPM, written from a sector image
    the way a System 3740 controller formats a track: marks with their clock cells missing, both
    fields guarded by the CCITT CRC (binascii's crc_hqx, independent of the library's)."""
    import binascii
    size_code = {128: 0, 256: 1, 512: 2}[sector_bytes]
    track_cells = 50000  # one revolution at 300 RPM: 3,125 FM bytes
    blobs = []
    for t in range(tracks):
        cells = []

        def put(values, clock=0xFF):
            for v in values:
                cells.extend(fm_cells(v, clock))

        put([0xFF] * 16)
        for r in range(1, sectors + 1):
            idf = bytes([t, 0, r, size_code])
            put([0x00] * 6)
            put([0xFE], 0xC7)
            crc = binascii.crc_hqx(b"\xfe" + idf, 0xFFFF)
            put(idf + crc.to_bytes(2, "big"))
            put([0xFF] * 11 + [0x00] * 6)
            put([0xFB], 0xC7)
            at = (t * sectors + r - 1) * sector_bytes
            data = image[at:at + sector_bytes]
            crc = binascii.crc_hqx(b"\xfb" + data, 0xFFFF)
            put(data + crc.to_bytes(2, "big"))
            put([0xFF] * 10)
        assert len(cells) <= track_cells
        while len(cells) < track_cells:
            cells.extend(fm_cells(0xFF))
        blobs.append(pack_bits(cells))
    header_bytes, entry = 19, 11
    list_at = header_bytes
    data_at = list_at + entry * tracks
    out = bytearray(b"HXCMFM\0" + struct.pack("<HBHHBI", tracks, 1, 300, 125, 0, list_at))
    for t, blob in enumerate(blobs):
        out += struct.pack("<HBII", t, 0, len(blob), data_at + t * len(blob))
    for blob in blobs:
        out += blob
    return bytes(out)


def test_hdos_over_an_fm_recording(tmp_path):
    from test_spaces import hdos_image
    content = os.urandom(768)
    image = hdos_image(content)
    path = tmp_path / "hdos.mfm"
    path.write_bytes(fm_hxc(image, 40, 10))
    with kolvatine.Session() as session:
        stream = load(session, path, "hxc-mfm", "h37").bytestream()
        assert stream.inspect().codec_id == "ibm-fm"
        sectors = stream.recognize_ibm_sectors()
        g = sectors.geometry()
        assert (g.cylinders, g.heads, g.sectors_per_track, g.first_sector, g.sector_bytes) == (40, 1, 10, 1, 256)
        fs = sectors.partition().filesystem_as("hdos")
        assert fs.kind == "hdos"
        [entry] = fs.entries()
        assert (entry.name, entry.size_bytes) == ("README.TXT", 768)
        assert fs.read_file("README.TXT") == content
        assert fs.get_file("README.TXT").read_at(700, 68) == content[700:]


def test_cpm_over_an_fm_recording(tmp_path):
    need("mkfs.cpm")
    (tmp_path / "diskdefs").write_text(
        "diskdef heath-soft\n  seclen 256\n  tracks 40\n  sectrk 10\n  blocksize 1024\n  maxdir 64\n"
        "  skew 0\n  boottrk 3\n  os 2.2\nend\n")
    image = tmp_path / "cpm.img"
    subprocess.run(["mkfs.cpm", "-f", "heath-soft", str(image)], cwd=tmp_path, check=True, capture_output=True)
    with open(image, "r+b") as f:
        f.truncate(102400)
    data = os.urandom(20480)
    (tmp_path / "in.bin").write_bytes(data)
    subprocess.run(["cpmcp", "-f", "heath-soft", str(image), "in.bin", "0:DATA.BIN"], cwd=tmp_path, check=True)
    listing = subprocess.run(["cpmls", "-f", "heath-soft", str(image)], cwd=tmp_path, check=True,
                             capture_output=True, text=True).stdout.split()
    path = tmp_path / "cpm.mfm"
    path.write_bytes(fm_hxc(image.read_bytes(), 40, 10))
    with kolvatine.Session() as session:
        part = load(session, path, "hxc-mfm", "h37").bytestream().recognize_ibm_sectors().partition()
        fs = part.filesystem_as("cpm-heath-soft")
        assert [e.name for e in fs.entries()] == [n.upper() for n in listing if n != "0:"]
        assert fs.read_file("DATA.BIN") == data
