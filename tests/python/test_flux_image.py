"""FluxImage over an artifact written here from the file's published layout: a disk cc1541 made,
carried as its g64's track bits, renders back as cc1541's d64, as g64 slots equal to cc1541's up
to rotation, and as a P64; carried from first transitions inside its blocks, as a g64 floptool
reads whole; the records, the claim and the closed state."""
import os
import re
import struct
import subprocess
import sys
import zlib

import pytest

import kolvatine
from conftest import need, run

DIVISIONS = 1 << 28


def leb(value):
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        out.append(byte | (0x80 if value else 0))
        if not value:
            return bytes(out)


def artifact(orbits, form_factor=1):
    """The artifact of surface-0 orbits {radius: [angles]}: alternating senses, the first point
    stating its sense and widths, every later one implied."""
    payload = bytearray([form_factor]) + leb(0) + leb(1 if orbits else 0)
    if orbits:
        payload += leb(0) + leb(len(orbits))
        for radius in sorted(orbits, reverse=True):  # descending radius within a surface
            angles = orbits[radius]
            payload += leb(radius) + leb(len(angles))
            previous = 0
            for i, angle in enumerate(angles):
                if i == 0:
                    payload += leb((angle - previous) << 2 | 3) + bytes([0]) + leb(60) + leb(80)
                else:
                    payload += leb((angle - previous) << 2)
                previous = angle
    return b"KOLVATINE_PHYSICAL_DISK\x1a\x01" + zlib.compress(bytes(payload), 9)


def g64_tracks(data):
    """{slot: (zone, bit string)} of a g64, read from its published layout."""
    slots = data[9]
    tracks = {}
    for slot in range(slots):
        (offset,) = struct.unpack_from("<I", data, 12 + 4 * slot)
        (zone,) = struct.unpack_from("<I", data, 12 + 4 * slots + 4 * slot)
        if offset:
            (length,) = struct.unpack_from("<H", data, offset)
            bits = "".join(f"{byte:08b}" for byte in data[offset + 2 : offset + 2 + length])
            tracks[slot] = (zone, bits)
    return tracks


def grid_radius(slot):
    return (57150 * 12 - slot * 3175 + 6) // 12


@pytest.fixture
def cc1541_disk(tmp_path):
    need("cc1541")
    files = [os.urandom(40000), b"hello\r" * 50]
    (tmp_path / "a.prg").write_bytes(files[0])
    (tmp_path / "b.seq").write_bytes(files[1])
    run("cc1541", "-q", "-n", "FLUX IMAGE", "-i", "ab 2a", "-f", "ALPHA", "-w", str(tmp_path / "a.prg"),
        "-T", "SEQ", "-f", "BETA", "-w", str(tmp_path / "b.seq"), str(tmp_path / "disk.d64"))
    run("cc1541", "-q", "-g", str(tmp_path / "disk.g64"), str(tmp_path / "disk.d64"))
    tracks = g64_tracks((tmp_path / "disk.g64").read_bytes())
    orbits = {}
    for slot, (_zone, bits) in tracks.items():
        orbits[grid_radius(slot)] = [p * DIVISIONS // len(bits) for p, bit in enumerate(bits) if bit == "1"]
    path = tmp_path / "disk.kolvatine"
    path.write_bytes(artifact(orbits))
    return path, (tmp_path / "disk.d64").read_bytes(), tracks, files


def same_up_to_rotation(a, b):
    return len(a) == len(b) and a in b + b


def test_renditions_carry_the_disk_cc1541_made(cc1541_disk, tmp_path):
    path, d64, tracks, files = cc1541_disk
    with kolvatine.FluxImage(path, cache_bytes=1 << 20) as image:
        assert (image.format_id, image.format_name, image.access_mode) == (
            "kolvatine", "Kolvatine physical disk image", "read-only")
        assert image.path == str(path)
        assert image.backing_bytes > 0 and 0 <= image.resident_bytes <= 1 << 20
        report = image.inspect()
        assert (report.form_factor, report.angular_divisions, report.surfaces, report.holes) == (
            "5.25-inch", 268435456, [0], [])
        assert len(report.orbits) == 35
        assert report.provenance == ["decoded from a kolvatine artifact"]
        assert repr(image) == 'FluxImage(form_factor="5.25-inch", orbits=35)'

        for round_ in ("a", "b"):
            written = image.write_d64(tmp_path / f"{round_}.d64")
            assert (tmp_path / f"{round_}.d64").read_bytes() == d64
            described = image.describe_d64()
            assert described.path is None and written.path == str(tmp_path / f"{round_}.d64")
            assert (written.blocks_read, written.blocks_defined, written.failed_checksums, written.missing) == (
                683, 683, 0, [])
            assert [(l.code, l.count) for l in written.declared_loss] == [("recording-structure", 35)]
            assert [(l.code, l.count) for l in described.declared_loss] == [("recording-structure", 35)]
            assert repr(written) == "D64Report(blocks_read=683/683, missing=0)"

            g64 = image.write_g64(tmp_path / f"{round_}.g64")
            ours = g64_tracks((tmp_path / f"{round_}.g64").read_bytes())
            assert sorted(ours) == sorted(tracks)
            for slot, (zone, bits) in tracks.items():
                assert ours[slot][0] == zone
                assert same_up_to_rotation(ours[slot][1], bits), slot
            assert [(t.index, t.speed_zone, t.clocked_at_nominal) for t in g64.half_tracks] == [
                (slot, zone, False) for slot, (zone, _bits) in sorted(tracks.items())]
            assert [(t.index, t.bits) for t in image.describe_g64().half_tracks] == [
                (t.index, t.bits) for t in g64.half_tracks]

            p64 = image.write_p64(tmp_path / f"{round_}.p64")
            described = image.describe_p64()
            assert (p64.format_id, p64.profile_id, p64.reference_clock_hz, p64.cycles_per_rotation) == (
                "p64", "c1541", 16000000, 3200000)
            assert (p64.write_protected, p64.double_sided, p64.version) == (False, False, 0)
            assert [(t.index, t.half_track_numerator, t.half_track_denominator) for t in p64.half_tracks] == [
                (slot + 2, slot // 2 + 1, 1) for slot in sorted(tracks)]
            assert [(l.code, l.count) for l in p64.declared_loss] == [
                (l.code, l.count) for l in described.declared_loss]
            assert p64.evidence[:5] == described.evidence and len(p64.evidence) == 6
            # The P64 loads and reads every block and every file cc1541 put there.
            with kolvatine.Session() as session, open(tmp_path / f"{round_}.p64", "rb") as f:
                medium = session.load_media(f, "p64", device="c1541")
                sectors = medium.bytestream().recognize_sectors()
                assert sectors.claim_count == 683
                at = 0
                for track in range(1, 36):
                    for sector in range(21 if track <= 17 else 19 if track <= 24 else 18 if track <= 30 else 17):
                        assert sectors.read_sector(track, sector) == d64[at:at + 256], (track, sector)
                        at += 256
                space = medium.partition(0).filesystem_as("cbmdos")
                assert [space.read_file(entry.name) for entry in space.entries("")] == files

        for extension in ("d64", "g64", "p64"):
            assert (tmp_path / f"a.{extension}").read_bytes() == (tmp_path / f"b.{extension}").read_bytes()

        bitstream = image.materialize_bitstream(cache_bytes=1 << 20)
        assert bitstream.location_count == 35

    with pytest.raises(kolvatine.Error) as info:
        image.path
    assert (str(info.value), info.value.category, info.value.rule) == ("image is closed", "io", None)
    assert image.inspect().orbits[0].radius_microns == grid_radius(68)
    assert repr(image) == 'FluxImage(form_factor="5.25-inch", orbits=35)'
    assert image.close() is None and image.close() is None
    # The bitstream outlives the image.
    assert bitstream.location_count == 35


def test_tracks_starting_inside_blocks_render_a_g64_other_readers_read_whole(cc1541_disk, tmp_path):
    need("floptool")
    _path, d64, tracks, _files = cc1541_disk
    orbits = {}
    for slot, (_zone, bits) in tracks.items():
        track = slot // 2 + 1
        # A longer sync before the first header leaves no track whole bytes, as a captured
        # track seldom is.
        bits = "1" * (1 + track % 7) + bits
        openers = [m.end() for m in re.finditer("1{10,}", bits)]  # header, data, header, ...
        header, data = openers[2 * (track % 17)], openers[2 * (track % 17) + 1]
        # The first transition inside a header, on a data block's opener, in its payload, in
        # its checksum.
        at = bits.index("1", [header + 35, data + 1, data + 1234, data + 2573][track % 4])
        ring = bits[at:] + bits[:at]
        orbits[grid_radius(slot)] = [p * DIVISIONS // len(ring) for p, bit in enumerate(ring) if bit == "1"]
    path = tmp_path / "cut.kolvatine"
    path.write_bytes(artifact(orbits))
    with kolvatine.FluxImage(path) as image:
        image.write_d64(tmp_path / "ours.d64")
        g64 = image.write_g64(tmp_path / "ours.g64")
    assert (tmp_path / "ours.d64").read_bytes() == d64
    assert [t.index for t in g64.half_tracks] == sorted(tracks)
    # floptool takes each track from its first bit, as a circle of its stored bytes.
    run("floptool", "flopconvert", "g64", "d64", str(tmp_path / "ours.g64"), str(tmp_path / "back.d64"), timeout=30)
    assert (tmp_path / "back.d64").read_bytes() == d64


def test_claim_writes_and_closed_state(tmp_path):
    path = tmp_path / "two.kolvatine"
    path.write_bytes(artifact({grid_radius(0): list(range(0, 45886 * 5850, 5850)),
                               grid_radius(2): list(range(7, 45886 * 5850, 5850))}))
    image = kolvatine.FluxImage(str(path))
    # Another process cannot open the artifact for writing while the image is open.
    probe = subprocess.run([sys.executable, "-c",
                            "import fcntl, sys\n"
                            "f = open(sys.argv[1], 'r+b')\n"
                            "try:\n"
                            "    fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB)\n"
                            "except OSError:\n"
                            "    sys.exit(3)\n", str(path)])
    assert probe.returncode == 3

    report = image.write(tmp_path / "copy.kolvatine")
    again = image.write(tmp_path / "copy2.kolvatine")
    assert (report.orbits, report.points, report.declared_loss) == (2, 2 * 45886, [])
    assert (tmp_path / "copy.kolvatine").read_bytes() == (tmp_path / "copy2.kolvatine").read_bytes()
    assert repr(report) == f'FluxWriteReport(path="{tmp_path / "copy.kolvatine"}", orbits=2, points=91772)'

    (tmp_path / "taken.d64").write_bytes(b"mine")
    with pytest.raises(kolvatine.Error) as info:
        image.write_d64(tmp_path / "taken.d64")
    assert info.value.category == "io"
    assert str(info.value) == (f"cannot write '{tmp_path / 'taken.d64'}': something is already there, and a "
                               "destination this library did not create is never overwritten")
    assert (tmp_path / "taken.d64").read_bytes() == b"mine"

    missing = image.describe_d64()
    assert (missing.blocks_read, len(missing.missing), missing.missing[0].track, missing.missing[0].sector) == (
        0, 683, 1, 0)
    assert repr(missing.missing[0]) == "D64Block(track=1, sector=0)"
    with pytest.raises(TypeError, match="path"):
        image.write_g64(42)
    with pytest.raises(OverflowError) as overflow:
        kolvatine.FluxImage(path, cache_bytes=-1)
    assert "cache_bytes" in "".join(getattr(overflow.value, "__notes__", []))
    image.close()
    for call in (image.describe_d64, image.describe_g64, image.describe_p64, image.materialize_bitstream):
        with pytest.raises(kolvatine.Error, match="^image is closed$"):
            call()
    with pytest.raises(kolvatine.Error, match="^image is closed$"):
        image.write_d64(tmp_path / "after.d64")
    # The claim lapsed with the close.
    with open(path, "r+b"):
        pass


def test_refusals_of_opening(tmp_path):
    big = tmp_path / "big.kolvatine"
    with open(big, "wb") as f:
        f.truncate(268435457)
    with pytest.raises(kolvatine.Error) as info:
        kolvatine.FluxImage(big)
    assert info.value.category == "invalid-image"
    assert "is 268435457 bytes, which is larger than any image of a disk in this device class" in str(info.value)
    with pytest.raises(kolvatine.Error) as info:
        kolvatine.FluxImage(tmp_path / "absent.kolvatine")
    assert info.value.category in ("not-found", "io")
