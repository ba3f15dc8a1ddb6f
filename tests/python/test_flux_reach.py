"""A sector is its own record or a refusal: disks other tools made, with marks and syncs made
unreadable by editing their cells and bits, read through the module. An id field or header
holds only the data field or block that begins within the reach its drive gives it, and a
1541 header is served only near the track it states. Every other sector still reads as the
tool's image holds it, and every file that touches no damaged sector as its input."""
import re
import shutil

import pytest

import kolvatine
from conftest import run
from test_flux_c1541 import ADDRESSES, FILES, d64_offset, make_d64, p64_tool
from test_flux_ibm import fat720  # noqa: F401 (the fixture the IBM cases share)
from test_flux_ibm import decode_byte, find_field, load as load_ibm, rewrite_mfi_track, rewrite_track
from test_flux_image import artifact, g64_tracks, grid_radius

DIVISIONS = 1 << 28

# ---- IBM MFM: floptool's 720 KB floppies, cylinder 5 head 0 ----

CYLINDER, HEAD = 5, 0
# The controllers' reach: the data mark's first sync byte at most 43 bytes past the id's check.
MFM_REACH = 43


def mfm_fields(bits):
    """(sector, first cell of the id field's first A1, first cell of the data field's first A1)
    of every record on the track, in order."""
    out, at = [], 0
    while True:
        try:
            idam = find_field(bits, 0xFE, at)
        except AssertionError:
            return out
        dam = find_field(bits, 0xFB, idam)
        out.append((decode_byte(bits, idam + 32), idam - 64, dam - 64))
        at = dam


def lose_mark(bits, first_a1):
    """The middle A1 of a field's three gets its clock cell back (44 89 becomes 44 a9): no
    field opens there."""
    bits[first_a1 + 16 + 10] = 1


def id_check_end(first_a1):
    """The cell after an id field's last check byte: three A1, the mark, four id bytes, two check."""
    return first_a1 + 16 * 10


def widen_gap(bits, records, record, to_bytes):
    """Lengthens the gap after a record's id field so its data field's first A1 begins `to_bytes`
    bytes past the id's check, copying a gap byte floptool wrote there; as many bytes leave the
    gap that closes the track, so the track keeps its length."""
    _, id_a1, data_a1 = record
    end = id_check_end(id_a1)
    extra = to_bytes - (data_a1 - end) // 16
    assert extra > 0
    gap_byte = bits[end + 16:end + 32]
    assert decode_byte(gap_byte, 0) == 0x4E
    # The closing gap, from the last data field's end (three A1, the mark, 512 bytes, the check).
    closing = records[-1][2] + 16 * (4 + 512 + 2)
    kept = range(closing + 32, len(bits) - 15, 16)
    assert len(kept) > extra + 4 and all(decode_byte(bits, at) == 0x4E for at in kept)
    bits[end + 16:end + 16] = gap_byte * extra
    del bits[len(bits) - 16 * extra:]


def ibm_damage(kind):
    """The change a damage kind makes to cylinder 5 head 0's cells, and the addresses it leaves
    refused, with the category each is refused with."""
    def change(bits):
        records = mfm_fields(bits)
        assert [r[0] for r in records] == list(range(1, 10))
        third, fourth = records[2], records[3]
        if kind == "data mark lost":
            lose_mark(bits, third[2])
        elif kind == "data mark and the next id mark lost":
            lose_mark(bits, third[2])
            lose_mark(bits, fourth[1])
        elif kind == "gap at the reach":
            widen_gap(bits, records, third, MFM_REACH)
        elif kind == "gap past the reach":
            widen_gap(bits, records, third, MFM_REACH + 1)
        else:
            raise AssertionError(kind)

    refused = {
        "data mark lost": {3: "unavailable"},
        "data mark and the next id mark lost": {3: "unavailable", 4: "not-found"},
        "gap at the reach": {},
        "gap past the reach": {3: "unavailable"},
    }[kind]
    return change, refused


def cluster_chains(image):
    """{path: [cluster, ...]} as mtools' mshowfat lists each file's clusters."""
    chains = {}
    for name in ("A.TXT", "B.BIN", "SUB/C.BIN", "SUB/D.TXT"):
        out = run("mshowfat", "-i", str(image), f"::{name}").stdout.decode()
        clusters = []
        for first, last in re.findall(r"(\d+)(?:-(\d+))?", out.split("<", 1)[1]):
            clusters += range(int(first), int(last or first) + 1)
        chains[name] = clusters
    return chains


def fat_sectors(image_bytes, clusters):
    """The linear sectors a FAT12 volume's clusters occupy, from its boot sector."""
    b = image_bytes
    per_sector = int.from_bytes(b[11:13], "little")
    per_cluster = b[13]
    reserved = int.from_bytes(b[14:16], "little")
    fats = b[16]
    roots = int.from_bytes(b[17:19], "little")
    fat_size = int.from_bytes(b[22:24], "little")
    data = reserved + fats * fat_size + roots * 32 // per_sector
    return {data + (c - 2) * per_cluster + k for c in clusters for k in range(per_cluster)}


@pytest.mark.parametrize("fmt", ["mfi", "hxc-mfm"])
@pytest.mark.parametrize("kind", ["data mark lost", "data mark and the next id mark lost", "gap at the reach",
                                  "gap past the reach"])
def test_ibm_records_pair_only_within_the_controllers_reach(fat720, tmp_path, fmt, kind):
    image, containers, listing, files = fat720
    change, refused = ibm_damage(kind)
    data = bytearray(containers[fmt].read_bytes())
    if fmt == "mfi":
        rewrite_mfi_track(data, CYLINDER * 2 + HEAD, change)
    else:
        rewrite_track(data, CYLINDER, HEAD, change)
    path = tmp_path / f"damaged.{fmt}"
    path.write_bytes(bytes(data))

    img = tmp_path / "fd.img"
    img.write_bytes(image)
    chains = cluster_chains(img)
    damaged_lba = {(CYLINDER * 2 + HEAD) * 9 + s - 1 for s in refused}
    with kolvatine.Session() as session:
        sectors = load_ibm(session, path, fmt, "h37-dd").bytestream().recognize_ibm_sectors()
        report = sectors.inspect()
        assert (sectors.geometry().cylinders, sectors.geometry().heads, sectors.geometry().sectors_per_track) == (
            80, 2, 9)
        for s, category in refused.items():
            with pytest.raises(kolvatine.Error) as info:
                sectors.read_sector(CYLINDER, HEAD, s)
            assert info.value.category == category, s
            if category == "unavailable":
                # Its id field stands, and holds no data: the field after it is another record's.
                [claim] = [c for c in report.claims if (c.cylinder, c.head, c.sector) == (CYLINDER, HEAD, s)]
                assert not claim.has_data and (claim.data_checksum_stated, claim.data_checksum_computed) == (0, 0)
        losses = {l.code: l.count for l in report.declared_loss}
        assert losses == ({"unreadable-record": 1, "unpaired-record": 1} if 3 in refused else {})

        # Every other sector reads as the image holds it, through the composed extent too.
        extent = sectors.partition().volume()
        for lba in range(len(image) // 512):
            c, rest = divmod(lba, 18)
            h, s = divmod(rest, 9)
            if lba in damaged_lba:
                with pytest.raises(kolvatine.Error):
                    extent.read_at(lba * 512, 512)
                continue
            assert sectors.read_sector(c, h, s + 1) == image[lba * 512:(lba + 1) * 512], (c, h, s + 1)
        space = sectors.partition().filesystem_as("fat")
        names = sorted([e.name for e in space.entries("")] + ["SUB/" + e.name for e in space.entries("SUB")])
        assert names == listing
        touched = 0
        for name, contents in files.items():
            if fat_sectors(image, chains[name]) & damaged_lba:
                touched += 1
                with pytest.raises(kolvatine.Error):
                    space.read_file(name)
            else:
                assert space.read_file(name) == contents, name
        assert touched == (1 if refused else 0)


# ---- Commodore 1541: cc1541's disk, as its g64's track bits ----

GCR = [0x0A, 0x0B, 0x12, 0x13, 0x0E, 0x0F, 0x16, 0x17, 0x09, 0x19, 0x1A, 0x1B, 0x0D, 0x1D, 0x1E, 0x15]
NIBBLE = {code: n for n, code in enumerate(GCR)}


def gcr_bits(values):
    return "".join(f"{GCR[v >> 4]:05b}{GCR[v & 15]:05b}" for v in values)


def gcr_value(bits, at):
    return NIBBLE.get(int(bits[at:at + 5], 2), 0) << 4 | NIBBLE.get(int(bits[at + 5:at + 10], 2), 0)


def gcr_blocks(bits):
    """Every block a sync opens, in order: (kind, sync start, first bit, header bytes or None)."""
    out = []
    for m in re.finditer(r"1{10,}", bits):
        at = m.end()
        opener = gcr_value(bits, at)
        if opener == 0x08:
            out.append(("header", m.start(), at, [gcr_value(bits, at + 10 * k) for k in range(8)]))
        elif opener == 0x07:
            out.append(("data", m.start(), at, None))
    return out


def header_block(bits, sector):
    return next(b for b in gcr_blocks(bits) if b[0] == "header" and b[3][2] == sector)


def sector_blocks(bits, sector):
    """The header block and the data block after it of one sector."""
    blocks = gcr_blocks(bits)
    header = header_block(bits, sector)
    data = blocks[blocks.index(header) + 1]
    assert data[0] == "data"
    return header, data


def lose_sync(bits, block):
    """The block's sync written as 0101...: no block opens there."""
    _, sync, start, _ = block
    return bits[:sync] + ("01" * start)[:start - sync] + bits[start:]


def widen_header_gap(bits, header, to_bytes):
    """The gap after a header block made `to_bytes` raw bytes long; as many bits leave the gaps
    after the track's data blocks, a few from each, so the track keeps its length."""
    _, _, start, _ = header
    data = next(b for b in gcr_blocks(bits) if b[0] == "data" and b[1] > start)
    extra = 8 * to_bytes - (data[1] - start - 80)
    assert extra > 0
    bits = bits[:start + 80] + ("01" * extra)[:extra] + bits[start + 80:]
    blocks = gcr_blocks(bits)
    # From the last gap back, each keeping its first 24 bits and its last 24.
    for block, after in reversed(list(zip(blocks, blocks[1:]))):
        if extra == 0:
            break
        if block[0] != "data" or block[2] == data[2] + extra:
            continue
        at = block[2] + 2600 + 24
        cut = min(extra, after[1] - 24 - at)
        if cut <= 0:
            continue
        assert bits[at:at + cut] in (("01" * cut)[:cut], ("10" * cut)[:cut])
        bits = bits[:at] + bits[at + cut:]
        extra -= cut
    assert extra == 0
    return bits


def restate_header(bits, header, track, sector):
    """A header block rewritten to state another address, its checksum right for it."""
    _, _, start, values = header
    ids = values[4:6]
    new = [0x08, sector ^ track ^ ids[0] ^ ids[1], sector, track, *ids, 0x0F, 0x0F]
    return bits[:start] + gcr_bits(new) + bits[start + 80:]


def rotate(bits, at):
    return bits[at:] + bits[:at]


def c1541_damage(kind, tracks):
    """Edits a copy of {slot: bits} for a damage kind; answers it and {(track, sector): rule}
    of the addresses left refused."""
    tracks = dict(tracks)

    def edit(track, change):
        tracks[2 * (track - 1)] = change(tracks[2 * (track - 1)])

    if kind == "data sync lost":
        edit(20, lambda b: lose_sync(b, sector_blocks(b, 7)[1]))
        refused = {(20, 7): "address-not-readable"}
    elif kind == "data sync and the next header's sync lost":
        def change(b):
            return lose_sync(lose_sync(b, sector_blocks(b, 8)[0]), sector_blocks(b, 7)[1])
        edit(20, change)
        refused = {(20, 7): "address-not-readable", (20, 8): "no-such-address"}
    elif kind == "header gap of 30 bytes":
        edit(20, lambda b: widen_header_gap(b, sector_blocks(b, 7)[0], 30))
        refused = {}
    elif kind == "header gap past the reach":
        # 116 bytes: the data block's sync begins 1,008 bits past the header's first bit.
        edit(20, lambda b: widen_header_gap(b, sector_blocks(b, 7)[0], 116))
        refused = {(20, 7): "address-not-readable"}
    elif kind == "a header stating a track far off":
        edit(3, lambda b: restate_header(b, sector_blocks(b, 10)[0], 6, 10))
        edit(6, lambda b: lose_sync(b, sector_blocks(b, 10)[0]))
        refused = {(6, 10): "address-not-readable", (3, 10): "no-such-address"}
    elif kind == "the last header pairs round the circle":
        # The capture begins in the gap between the last header and its data block.
        edit(20, lambda b: rotate(b, header_block(b, 18)[2] + 80 + 32))
        refused = {}
    elif kind == "round the circle, past the reach":
        def change(b):
            b = lose_sync(lose_sync(b, sector_blocks(b, 18)[1]), sector_blocks(b, 0)[0])
            return rotate(b, header_block(b, 18)[2] + 80 + 32)
        edit(20, change)
        refused = {(20, 18): "address-not-readable", (20, 0): "no-such-address"}
    else:
        raise AssertionError(kind)
    return tracks, refused


C1541_KINDS = ["data sync lost", "data sync and the next header's sync lost", "header gap of 30 bytes",
               "header gap past the reach", "a header stating a track far off",
               "the last header pairs round the circle", "round the circle, past the reach"]


def file_chains(d64):
    """Each directory entry's blocks, (track, sector) in chain order, in directory order."""
    block = lambda t, s: d64[d64_offset(t, s):d64_offset(t, s) + 256]
    chains = []
    t, s = 18, 1
    while t:
        directory = block(t, s)
        for k in range(8):
            entry = directory[32 * k:32 * k + 32]
            if entry[2] & 0x07:
                chain, (ft, fs) = [], (entry[3], entry[4])
                while ft:
                    chain.append((ft, fs))
                    ft, fs = block(ft, fs)[0], block(ft, fs)[1]
                chains.append(chain)
        t, s = directory[0], directory[1]
    return chains


@pytest.fixture(scope="module")
def cc1541_disk(tmp_path_factory):
    """cc1541's d64 of FILES and its g64's whole tracks as {slot: bits}."""
    root = tmp_path_factory.mktemp("reach")
    image = make_d64(root)
    run("cc1541", "-q", "-g", str(root / "disk.g64"), str(image))
    tracks = {slot: bits for slot, (_zone, bits) in g64_tracks((root / "disk.g64").read_bytes()).items()}
    assert sorted(tracks) == list(range(0, 70, 2))
    return image.read_bytes(), tracks


def write_track_bits(path, tracks):
    path.write_text("".join(f"{slot} {bits}\n" for slot, bits in sorted(tracks.items())))


def kryoflux_tool():
    p64 = p64_tool()
    tool = p64.replace("kolvatine_p64_of_d64", "kolvatine_kryoflux_of_d64")
    if not shutil.which(tool):
        pytest.skip("the test-side KryoFlux writer was not built beside the module")
    return tool


def reads_as_the_d64_but(sectors, d64, refused):
    for track, sector in ADDRESSES:
        at = d64_offset(track, sector)
        if (track, sector) in refused:
            with pytest.raises(kolvatine.Error) as info:
                sectors.read_sector(track, sector)
            assert info.value.rule == refused[(track, sector)], (track, sector, str(info.value))
        else:
            assert sectors.read_sector(track, sector) == d64[at:at + 256], (track, sector)


@pytest.mark.parametrize("kind", C1541_KINDS)
def test_1541_records_pair_only_within_reach_and_near_their_track(cc1541_disk, tmp_path, kind):
    d64, original = cc1541_disk
    tracks, refused = c1541_damage(kind, original)
    assert tracks != original
    bits_file = tmp_path / "tracks.txt"
    write_track_bits(bits_file, tracks)
    run(p64_tool(), str(bits_file), str(tmp_path / "disk.p64"), "bits")
    (tmp_path / "set").mkdir()
    run(kryoflux_tool(), str(bits_file), str(tmp_path / "set"), "track", "bits")
    chains = file_chains(d64)
    assert len(chains) == len(FILES)

    with kolvatine.Session() as session:
        with open(tmp_path / "disk.p64", "rb") as f:
            p64 = session.load_media(f, "p64", device="c1541")
        handles = [open(p, "rb") for p in sorted((tmp_path / "set").iterdir())]
        try:
            captured = session.load_media(handles, "kryoflux", device="c1541")
        finally:
            for h in handles:
                h.close()
        for medium in (p64, captured):
            sectors = medium.bytestream().recognize_sectors()
            reads_as_the_d64_but(sectors, d64, refused)
            losses = {l.code for l in sectors.inspect().declared_loss}
            assert ("address-off-track" in losses) == (kind == "a header stating a track far off")
            space = medium.partition(0).filesystem_as("cbmdos")
            for entry, chain, (_name, _type, _locked, contents) in zip(space.entries(""), chains, FILES):
                if set(chain) & set(refused):
                    with pytest.raises(kolvatine.Error):
                        space.read_file(entry.name)
                else:
                    assert space.read_file(entry.name) == contents, entry.name

    # The same tracks as an artifact, rendered as a d64: the refused addresses are absent.
    orbits = {grid_radius(slot): [p * DIVISIONS // len(bits) for p, bit in enumerate(bits) if bit == "1"]
              for slot, bits in tracks.items()}
    (tmp_path / "disk.kolvatine").write_bytes(artifact(orbits))
    with kolvatine.FluxImage(tmp_path / "disk.kolvatine") as image:
        report = image.write_d64(tmp_path / "disk.d64")
    rendered = (tmp_path / "disk.d64").read_bytes()
    assert sorted((b.track, b.sector) for b in report.missing) == sorted(refused)
    for track, sector in ADDRESSES:
        at = d64_offset(track, sector)
        if (track, sector) not in refused:
            assert rendered[at:at + 256] == d64[at:at + 256], (track, sector)
        else:
            assert rendered[at:at + 256] == bytes(256) and rendered[174848 + ADDRESSES.index((track, sector))] == 2
    losses = {l.code: l.count for l in report.declared_loss}
    assert losses.get("sector-off-track", 0) == (1 if kind == "a header stating a track far off" else 0)
