"""A KryoFlux stream set another tool wrote (tests/data/kryoflux-1541: a d64 of four files made by
cc1541, written by the Greaseweazle host tools at five revolutions a track), read through the
module as a caller reads it: every block equal to the d64, the CBM DOS listing equal to cc1541's
and every file equal to its input, from open files and from a zip made by zip. Then sets derived
from its streams by the test-side stream reader and writer below: fewer revolutions, a drive
turning 1% fast or slow with a little jitter, and one revolution of a few tracks read badly."""
import bisect
import hashlib
import itertools
import random
import re
import struct
import tarfile
from pathlib import Path

import pytest

import kolvatine
from conftest import need, run
from test_flux_c1541 import ADDRESSES, d64_offset, lists_like_cc1541, parse_cc1541_listing

DATA = Path(__file__).resolve().parent.parent / "data" / "kryoflux-1541"
# Each file of the disk: its name as cc1541 was given it, and the input file it was made from.
FILES = [("intro", "intro.prg"), ("data", "data.seq"), ("Readme", "readme.seq"), ("small", "small.usr")]


# --- A KryoFlux stream reader and writer, written for the tests from the published stream format.

FLUX1_RUN = re.compile(rb"[\x0e-\xff]+")


def read_stream(data):
    """The transitions of a stream member as sample ticks from its start, and its index records
    as ticks: an index lies `sample counter` ticks into the flux cell its stream position names,
    which began at the transition before it."""
    ticks, starts, records = [], [], []
    # A transition's stream position is where its encoding began, before any overflow codes.
    tick = overflow = position = start = at = 0
    while at < len(data):
        run_ = FLUX1_RUN.match(data, at)
        if run_:
            values = run_.group()
            ticks.extend(itertools.accumulate(values[1:], initial=tick + overflow + values[0]))
            starts.append(start)
            starts.extend(range(position + 1, position + len(values)))
            tick, overflow = ticks[-1], 0
            position += len(values)
            start = position
            at = run_.end()
            continue
        code = data[at]
        if code <= 0x07 or code == 0x0C:
            width = 2 if code <= 0x07 else 3
            value = (code << 8 | data[at + 1]) if code <= 0x07 else (data[at + 1] << 8 | data[at + 2])
            tick += overflow + value
            overflow = 0
            ticks.append(tick)
            starts.append(start)
        elif code in (0x08, 0x09, 0x0A):
            width = code - 0x07
        elif code == 0x0B:
            width = 1
            overflow += 0x10000
        else:  # an out-of-band record, outside the stream positions
            kind = data[at + 1]
            if kind == 0x0D:
                break
            size = struct.unpack_from("<H", data, at + 2)[0]
            if kind == 0x02:
                records.append(struct.unpack_from("<II", data, at + 4))
            at += 4 + size
            continue
        at += width
        position += width
        if code != 0x0B:
            start = position
    indices = []
    for stream_position, counter in records:
        cell = bisect.bisect_right(starts, stream_position) - 1  # the flux encoded at that position
        indices.append((ticks[cell - 1] if cell >= 1 else 0) + counter)
    return ticks, indices


def oob(kind, payload):
    return bytes([0x0D, kind]) + struct.pack("<H", len(payload)) + payload


def write_stream(ticks, indices, clock="24027428.5714286"):
    """A stream member holding these transitions, with an index record at each index tick (in
    the flux cell it falls in, which must exist), ending as the capture tool ends one."""
    out = bytearray(oob(0x04, f"name=test, sck={clock}\0".encode()))
    position = 0

    def fluxes(first, last):
        nonlocal position
        gaps = [ticks[k] - (ticks[k - 1] if k else 0) for k in range(first, last)]
        if all(0x0E <= g <= 0xFF for g in gaps):
            encoded = bytes(gaps)
        else:
            encoded = bytearray()
            for g in gaps:
                encoded += b"\x0b" * (g >> 16)
                g &= 0xFFFF
                encoded += bytes([g]) if 0x0E <= g <= 0xFF else bytes([g >> 8, g & 0xFF]) if g < 0x800 else (
                    bytes([0x0C, g >> 8, g & 0xFF]))
        out.extend(encoded)
        position += len(encoded)

    done = 0
    for count, index in enumerate(sorted(indices)):
        cell = bisect.bisect_right(ticks, index)
        assert cell < len(ticks), "an index needs a flux cell to fall in"
        fluxes(done, cell)
        done = cell
        counter = index - (ticks[cell - 1] if cell else 0)
        out += oob(0x02, struct.pack("<III", position, counter, count))
    fluxes(done, len(ticks))
    out += oob(0x03, struct.pack("<II", position, 0)) + b"\x0d\x0d\x0d\x0d"
    return bytes(out)


# --- The set and what it holds.

@pytest.fixture(scope="module")
def outside(tmp_path_factory):
    """The set unpacked, and each member's stream as (ticks, indices), read once."""
    root = tmp_path_factory.mktemp("outside")
    with tarfile.open(DATA / "set.tar.xz") as tar:
        tar.extractall(root, filter="data")
    paths = sorted((root / "set").iterdir())
    assert [p.name for p in paths] == [f"track{s:02}.0.raw" for s in range(69)]
    streams, read = {}, {}
    for p in paths:
        data = p.read_bytes()
        key = hashlib.sha256(data).digest()  # each half-step is a byte copy of a track
        if key not in read:
            read[key] = read_stream(data)
        streams[p.name] = read[key]
    return root, paths, streams


def load(session, paths):
    handles = [open(p, "rb") for p in paths]
    try:
        return session.load_media(handles, "kryoflux", device="c1541")
    finally:
        for h in handles:
            h.close()


def read_every_block(m):
    d64 = (DATA / "disk.d64").read_bytes()
    sectors = m.bytestream().recognize_sectors()
    for track, sector in ADDRESSES:
        at = d64_offset(track, sector)
        assert sectors.read_sector(track, sector) == d64[at:at + 256], (track, sector)


def test_the_stream_reader_and_writer_give_back_what_they_were_given(outside):
    root, paths, streams = outside
    ticks, indices = streams[paths[0].name]
    assert len(indices) == 6 and indices[0] == 0
    assert read_stream(write_stream(ticks, indices)) == (ticks, indices)
    wide = [40, 300, 2100, 70000, 70013, 200000]
    assert read_stream(write_stream(wide, [1, 310, 69999])) == (wide, [1, 310, 69999])


@pytest.mark.parametrize("source", ["files", "zip"])
def test_the_set_reads_as_its_d64_and_cc1541s_files(outside, source):
    root, paths, _ = outside
    disk_name, listed = parse_cc1541_listing((DATA / "listing.txt").read_text())
    with kolvatine.Session() as session:
        if source == "files":
            m = load(session, paths)
        else:
            need("zip")
            run("zip", "-q", "-r", str(root / "set.zip"), "set", cwd=root)
            with open(root / "set.zip", "rb") as f:
                archive = session.load_media(f, "zip")
            m = session.load_media(archive.partition(0).filesystem().files("set"), "kryoflux", device="c1541")
        assert m.assurance.evidence[3].startswith(
            "the 'c1541' claim checked whole and borne: 35 of 35 declared locations claimed at confidence 100")
        read_every_block(m)
        space = m.partition(0).filesystem_as("cbmdos")
        entries = lists_like_cc1541(space, disk_name, listed)
        assert [e.name.swapcase() for e in entries] == [name for name, _ in FILES]
        for entry, (_, source_file) in zip(entries, FILES):
            assert space.read_file(entry.name) == (DATA / source_file).read_bytes(), entry.name


# --- Sets derived from it: each member's (ticks, indices) changed, the set written again.

def revolutions(count):
    """Only the first `count` revolutions: the transitions up to the index that ends the last
    of them, and the one it falls before."""
    def change(step, ticks, indices):
        end = bisect.bisect_right(ticks, indices[count]) + 1
        return ticks[:end], indices[:count + 1]
    return change


def turning(factor, seed):
    """A drive turning `factor` times as slow, each transition moved by up to 3 ticks."""
    def change(step, ticks, indices):
        jitter = random.Random(seed * 100 + step).choices(range(-3, 4), k=len(ticks))
        moved = [round(t * factor) + j for t, j in zip(ticks, jitter)]
        assert all(a < b for a, b in zip(moved, moved[1:]))
        return moved, [round(i * factor) for i in indices]
    return change


def read_badly(revolution, tracks, where, count=300):
    """One revolution of the given tracks (both steps of each) with `count` intervals shuffled
    from `where` (a fraction of the revolution's transitions): the same transitions in a wrong
    order, the stretch as long as it was."""
    def change(step, ticks, indices):
        if step // 2 + 1 not in tracks:
            return ticks, indices
        first = bisect.bisect_left(ticks, indices[revolution])
        last = bisect.bisect_left(ticks, indices[revolution + 1])
        start = first + int((last - first) * where) + 1
        gaps = [ticks[k] - ticks[k - 1] for k in range(start, start + count)]
        random.Random(step // 2).shuffle(gaps)
        ticks = list(ticks)
        for k, gap in zip(range(start, start + count), gaps):
            ticks[k] = ticks[k - 1] + gap
        return ticks, indices
    return change


def noisy(count, ticks_apart, seed):
    """Only the first `count` revolutions, every interval between transitions moved by up to
    `ticks_apart` ticks either way (a very noisy disk); each index keeps its place in its cell."""
    first_revolutions = revolutions(count)

    def change(step, ticks, indices):
        ticks, indices = first_revolutions(step, ticks, indices)
        rng = random.Random(seed * 1000 + step)
        moved, at, previous = [], 0, 0
        for t in ticks:
            at += max(1, t - previous + rng.randint(-ticks_apart, ticks_apart))
            previous = t
            moved.append(at)
        placed = []
        for i in indices:
            cell = bisect.bisect_right(ticks, i)
            placed.append((moved[cell - 1] if cell else 0) + i - (ticks[cell - 1] if cell else 0))
        return moved, placed
    return change


VARIANTS = {
    "one revolution": revolutions(1),
    "two revolutions": revolutions(2),
    "1% fast": turning(0.99, 1),
    "1% slow": turning(1.01, 2),
    # The third revolution of four tracks, in the middle of each.
    "a turn read badly": read_badly(2, {3, 12, 21, 28}, 0.5),
    # The first revolution, which the others are brought together against, right past the index
    # where the first sector's header lies.
    "the first turn read badly at the index": read_badly(0, {4, 17, 27}, 0.0, 200),
}


@pytest.mark.parametrize("variant", VARIANTS)
def test_sets_derived_from_it_read_every_block(outside, tmp_path, variant):
    _, paths, streams = outside
    change = VARIANTS[variant]
    for p in paths:
        ticks, indices = change(int(p.name[5:7]), *streams[p.name])
        (tmp_path / p.name).write_bytes(write_stream(ticks, indices))
    with kolvatine.Session() as session:
        m = load(session, sorted(tmp_path.iterdir()))
        read_every_block(m)
        space = m.partition(0).filesystem_as("cbmdos")
        assert [e.name.swapcase() for e in space.entries("")] == [name for name, _ in FILES]


@pytest.mark.parametrize("count,seed", [(2, 1), (2, 2), (3, 1), (3, 2)])
def test_a_very_noisy_set_answers_no_block_wrong(outside, tmp_path, count, seed):
    """Much of such a disk is rightly refused; what is answered is the d64's block at that
    address, never a neighbour's."""
    _, paths, streams = outside
    change = noisy(count, 20, seed)
    for p in paths:
        ticks, indices = change(int(p.name[5:7]), *streams[p.name])
        (tmp_path / p.name).write_bytes(write_stream(ticks, indices))
    d64 = (DATA / "disk.d64").read_bytes()
    answered = 0
    with kolvatine.Session() as session:
        sectors = load(session, sorted(tmp_path.iterdir())).bytestream().recognize_sectors()
        for track, sector in ADDRESSES:
            try:
                block = sectors.read_sector(track, sector)
            except kolvatine.Error as refusal:
                assert refusal.rule in ("address-not-readable", "no-such-address", "address-disagrees"), str(refusal)
                continue
            at = d64_offset(track, sector)
            assert block == d64[at:at + 256], (track, sector)
            answered += 1
    assert 50 < answered < len(ADDRESSES)
