"""Lookups and listings stay what a fresh read of the device answers when the directory changes
under them through every other vantage: a volume's write_at, write_sector, rollback and commit;
and after many writes through the namespace itself. mdir judges the committed result."""
import os

import pytest

import kolvatine
from conftest import need, run

NAMES = [f"F{i:03d}.BIN" for i in range(40)]  # 40 slots: three 512-byte clusters of a FAT12 floppy


def field(name):
    base, ext = name.split(".")
    return base.ljust(8).encode() + ext.ljust(3).encode()


@pytest.fixture
def crowded(tmp_path):
    """A FAT12 floppy with DIR holding 40 files (its chain runs over three clusters), by mtools."""
    need("mformat")
    path = tmp_path / "fd.img"
    run("mformat", "-C", "-i", str(path), "-f", "1440", "::")
    run("mmd", "-i", str(path), "::DIR")
    src = tmp_path / "src"
    src.mkdir()
    for i, name in enumerate(NAMES):
        (src / name).write_bytes(bytes([i]) * (100 + i))
    run("mcopy", "-i", str(path), *[str(src / n) for n in NAMES], "::DIR/")
    return path


def mdir_names(image, directory="DIR"):
    out = run("mdir", "-i", str(image), "-/", "-b", f"::{directory}").stdout.decode()
    return sorted(line.strip().rsplit("/", 1)[-1] for line in out.splitlines() if line.strip())


def slot_offset(volume_bytes, name):
    at = volume_bytes.find(field(name))
    assert at >= 0 and at % 32 == 0
    return at


def sector_of(offset):
    index = offset // 512
    return index // 36, (index // 18) % 2, index % 18 + 1


def rename_by_write_at(m, vol, data):
    at = slot_offset(data, "F005.BIN")
    vol.write_at(at, field("RENAMED.BIN"))
    return {"F005.BIN": None, "RENAMED.BIN": 105}


def erase_by_write_sector(m, vol, data):
    at = slot_offset(data, "F007.BIN")
    c, h, r = sector_of(at)
    sector = bytearray(m.read_sector(c, h, r))
    sector[at % 512] = 0xE5
    m.write_sector(c, h, r, bytes(sector))
    return {"F007.BIN": None}


def end_marker_by_write_at(m, vol, data):
    # An end marker in the middle hides every slot after it.
    at = slot_offset(data, "F030.BIN")
    vol.write_at(at, b"\x00")
    return {"F029.BIN": 129, "F030.BIN": None, "F039.BIN": None}


def chain_cut_by_write_at(m, vol, data):
    # DIR's first cluster is made the end of its chain: the later clusters' entries are gone.
    dir_slot = slot_offset(data, "DIR.")
    first = int.from_bytes(data[dir_slot + 26:dir_slot + 28], "little")
    fat = 512  # one reserved sector
    at = fat + first + first // 2
    pair = bytearray(data[at:at + 2])
    if first & 1:
        pair[0] |= 0xF0
        pair[1] = 0xFF
    else:
        pair[0] = 0xFF
        pair[1] |= 0x0F
    vol.write_at(at, bytes(pair))
    vol.write_at(at + 9 * 512, bytes(pair))  # the second FAT
    return {"F000.BIN": 100, "F013.BIN": 113, "F014.BIN": None, "F039.BIN": None}


def written_then_rolled_back(m, vol, data):
    fs = m.partition(0).filesystem_as("fat")
    fs.write_file("DIR/LATE.BIN", b"late")
    assert fs.stat("DIR/LATE.BIN").size_bytes == 4
    m.rollback()
    return {"LATE.BIN": None, "F001.BIN": 101}


def renamed_then_committed(m, vol, data):
    # The commit itself changes nothing a reader sees; what was buffered before it must stay
    # visible after it, and a write after it is seen too.
    fs = m.partition(0).filesystem_as("fat")
    fs.write_file("DIR/BEFORE.BIN", b"before")
    m.commit()
    vol.write_at(slot_offset(vol.read_at(0, len(data)), "F009.BIN"), field("AFTER.BIN"))
    return {"BEFORE.BIN": 6, "F009.BIN": None, "AFTER.BIN": 109}


@pytest.mark.parametrize("change", [rename_by_write_at, erase_by_write_sector, end_marker_by_write_at,
                                    chain_cut_by_write_at, written_then_rolled_back, renamed_then_committed])
def test_lookups_follow_every_other_vantage(crowded, change):
    with kolvatine.Session() as s:
        m = s.load_discovery_as(kolvatine.discover_media(crowded, writable=True), "pc-3.5-hd")
        fs = m.partition(0).filesystem_as("fat")
        vol = m.partition(0).volume()
        # The lookups are answered (and kept) before the change.
        assert sorted(e.name for e in fs.entries("DIR")) == sorted(NAMES)
        for name in NAMES:
            assert fs.stat("DIR/" + name).size_bytes == 100 + NAMES.index(name)
        expected = change(m, vol, vol.read_at(0, vol.length_bytes))
        for name, size in expected.items():
            entry = fs.stat("DIR/" + name)
            assert (entry.size_bytes if entry else None) == size, name
        listed = sorted(e.name for e in fs.entries("DIR"))
        # A second session reading the same buffered bytes afresh lists the same.
        m.commit()
    with kolvatine.Session() as s:
        fresh = s.load_discovery_as(kolvatine.discover_media(crowded, writable=False), "pc-3.5-hd")
        assert sorted(e.name for e in fresh.partition(0).filesystem_as("fat").entries("DIR")) == listed
    assert mdir_names(crowded) == listed


def test_many_writes_through_the_namespace_agree_with_mtools(crowded):
    names = [f"N{i:04d}.DAT" for i in range(300)]  # the directory grows by many clusters
    with kolvatine.Session() as s:
        m = s.load_discovery_as(kolvatine.discover_media(crowded, writable=True), "pc-3.5-hd")
        fs = m.partition(0).filesystem_as("fat")
        for i, name in enumerate(names):
            fs.write_file("DIR/" + name, bytes([i % 251]) * (i % 700))
            assert fs.stat("DIR/" + name).size_bytes == i % 700
        for name in NAMES[::3]:
            fs.write_file("DIR/" + name.lower(), b"replaced")  # the same entry, found without case
        fs.resize_file("DIR/N0001.DAT", 5000)
        listed = sorted(e.name for e in fs.entries("DIR"))
        assert listed == sorted(NAMES + names)
        assert fs.read_file("DIR/F003.BIN") == b"replaced"
        m.commit()
    assert mdir_names(crowded) == listed
    assert run("mtype", "-i", str(crowded), "::DIR/N0299.DAT").stdout == bytes([299 % 251]) * 299
    assert run("fsck.fat", "-n", str(crowded)).returncode == 0


def test_a_write_carries_the_end_marker_past_a_hidden_slot(crowded):
    # With an end marker put in F020's slot, F021 onwards are hidden; a new entry takes F020's slot
    # and the marker moves on into F021's, so F022 onwards stay hidden.
    with kolvatine.Session() as s:
        m = s.load_discovery_as(kolvatine.discover_media(crowded, writable=True), "pc-3.5-hd")
        fs = m.partition(0).filesystem_as("fat")
        vol = m.partition(0).volume()
        assert fs.stat("DIR/F021.BIN")
        vol.write_at(slot_offset(vol.read_at(0, vol.length_bytes), "F020.BIN"), b"\x00")
        assert fs.stat("DIR/F021.BIN") is None
        fs.write_file("DIR/NEW.BIN", b"new")
        for name in ("F021.BIN", "F022.BIN", "F039.BIN"):
            assert fs.stat("DIR/" + name) is None
        listed = sorted(e.name for e in fs.entries("DIR"))
        assert listed == sorted(NAMES[:20] + ["NEW.BIN"])
        m.commit()
    assert mdir_names(crowded) == listed


def test_large_reads_answer_the_same_bytes_every_way(tmp_path):
    need("mkfs.fat")
    path = tmp_path / "hd.img"
    with open(path, "wb") as f:
        f.truncate(16 << 20)
    run("mkfs.fat", "-F", "16", str(path))
    big = os.urandom(3 << 20)
    (tmp_path / "BIG.BIN").write_bytes(big)
    run("mcopy", "-i", str(path), str(tmp_path / "BIG.BIN"), "::BIG.BIN")
    image = path.read_bytes()
    with kolvatine.Session() as s:
        m = s.load_discovery_as(kolvatine.discover_media(path, writable=True), "sector-floppy")
        fs = m.partition(0).filesystem_as("fat")
        vol = m.partition(0).volume()
        f = fs.get_file("BIG.BIN")
        assert fs.read_file("BIG.BIN") == big and f.bytes() == big
        assert f.read_at(12345, 2 << 20) == big[12345:12345 + (2 << 20)]
        assert m.read_at(1000, 5 << 20) == image[1000:1000 + (5 << 20)]
        assert vol.read_at(777, 4 << 20) == image[777:777 + (4 << 20)]
        # Buffered writes in the middle of a large read are read from the cache, the rest from
        # the file.
        fs.get_file("BIG.BIN").write_at(1 << 20, b"\xAA" * 70000)
        changed = big[:1 << 20] + b"\xAA" * 70000 + big[(1 << 20) + 70000:]
        assert fs.read_file("BIG.BIN") == changed and f.bytes() == changed
        assert f.read_at(1000, (3 << 20) - 1000) == changed[1000:]
        # A span past the end is refused before anything is taken for it.
        with pytest.raises(kolvatine.Error):
            f.read_at(1, 3 << 20)
        with pytest.raises(kolvatine.Error):
            vol.read_at(vol.length_bytes - 10, 1 << 40)
        with pytest.raises(kolvatine.Error):
            m.read_at(0, 1 << 40)
