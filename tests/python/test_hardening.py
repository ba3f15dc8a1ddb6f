"""Hostile and unlucky cases: refused writes leave nothing behind, journals belong to the file
opened, corrupt container maps refuse the write that would go through them, an oversized L1
table costs nothing, and only regular files and block devices are taken as media."""
import json
import os
import random
import socket
import struct
import subprocess
import sys
import time

import pytest

import kolvatine
from conftest import need, run


def fsck_clean(image):
    return subprocess.run(["fsck.fat", "-n", str(image)], capture_output=True).returncode == 0


def mtype(image, path):
    return run("mtype", "-i", str(image), "::" + path).stdout


def qemu(*args):
    return subprocess.run(["qemu-img", *args], capture_output=True, text=True)


def refused(call):
    with pytest.raises(kolvatine.Error) as info:
        call()
    return info.value


# ---- a refused write leaves nothing behind ----

def _overwrite_existing(fs):
    fs.write_file("HELLO.TXT", os.urandom(900000))


def _new_file(fs):
    fs.write_file("NEW.BIN", os.urandom(900000))


def _grow_existing(fs):
    fs.resize_file("HELLO.TXT", 900000)


@pytest.mark.parametrize("verb", [_overwrite_existing, _new_file, _grow_existing])
@pytest.mark.parametrize("dirty_before", [False, True])
def test_a_write_the_cache_cannot_spill_changes_nothing(floppy, tmp_path, monkeypatch, verb, dirty_before):
    """With nowhere to spill (TMPDIR names a missing directory) and a cache of four extents, a
    900 KB write is refused: every byte the medium reads, its dirty state and the file on disk
    stay as they were, and the commit that follows lands only the writes that succeeded."""
    need("fsck.fat")
    monkeypatch.setenv("TMPDIR", str(tmp_path / "missing"))
    hello = mtype(floppy, "HELLO.TXT")
    with kolvatine.Session() as s:
        m = s.load_discovery_as(kolvatine.discover_media(floppy, writable=True), "pc-3.5-hd",
                                cache_bytes=4 * 65536)
        fs = m.partition(0).filesystem_as("fat")
        if dirty_before:
            fs.write_file("EARLIER.TXT", b"written before the refusal\r\n")
        before_entries = [(e.name, e.size_bytes) for e in fs.entries()]
        volume = m.partition(0).volume()
        before_bytes = volume.read_at(0, volume.length_bytes)
        on_disk = floppy.read_bytes()
        error = refused(lambda: verb(fs))
        assert error.category == "io" and "session storage" in str(error)
        assert floppy.read_bytes() == on_disk
        assert m.is_modified == dirty_before
        assert [(e.name, e.size_bytes) for e in fs.entries()] == before_entries
        assert volume.read_at(0, volume.length_bytes) == before_bytes
        assert fs.read_file("HELLO.TXT") == hello
        m.commit()
    assert fsck_clean(floppy)
    assert mtype(floppy, "HELLO.TXT") == hello
    if dirty_before:
        assert mtype(floppy, "EARLIER.TXT") == b"written before the refusal\r\n"
    else:
        assert floppy.read_bytes() == on_disk


@pytest.mark.parametrize("fmt", ["qcow2", "vdi"])
def test_a_refused_write_into_a_container_leaves_it_clean_for_the_next_commit(hard_disk, tmp_path, monkeypatch, fmt):
    """The same refusal over a qcow2 and a VDI image: the file is untouched, and the commit of a
    later small write passes qemu-img check, with the volume inside clean for fsck.fat."""
    need("qemu-img")
    need("fsck.fat")
    raw, table = hard_disk
    start = table["partitions"][0]["start"] * 512
    size = table["partitions"][0]["size"] * 512
    image = tmp_path / f"disk.{fmt}"
    assert qemu("convert", "-f", "raw", "-O", fmt, str(raw), str(image)).returncode == 0
    original = image.read_bytes()
    monkeypatch.setenv("TMPDIR", str(tmp_path / "missing"))
    with kolvatine.Session() as s:
        m = s.load_discovery_as(kolvatine.discover_media(str(image), writable=True), "mbr-block-hd",
                                cache_bytes=4 * 65536)
        fs = m.partition(1).filesystem()
        refused(lambda: fs.write_file("BIG.BIN", os.urandom(900000)))
        assert not m.is_modified
        assert "BIG.BIN" not in {e.name for e in fs.entries()}
        assert image.read_bytes() == original
        fs.write_file("SMALL.TXT", b"after the refusal\r\n")
        m.commit()
    check = qemu("check", "--output=json", str(image))
    assert check.returncode == 0, check.stdout + check.stderr
    back = tmp_path / "back.img"
    assert qemu("convert", "-f", fmt, "-O", "raw", str(image), str(back)).returncode == 0
    volume = tmp_path / "volume.img"
    with open(back, "rb") as f:
        f.seek(start)
        volume.write_bytes(f.read(size))
    assert fsck_clean(volume)
    assert mtype(volume, "SMALL.TXT") == b"after the refusal\r\n"


def test_a_volume_write_that_fails_partway_changes_nothing(floppy, tmp_path, monkeypatch):
    monkeypatch.setenv("TMPDIR", str(tmp_path / "missing"))
    with kolvatine.Session() as s:
        m = s.load_discovery_as(kolvatine.discover_media(floppy, writable=True), "pc-3.5-hd",
                                cache_bytes=2 * 65536)
        volume = m.partition(0).volume()
        volume.write_at(70000, b"kept")
        before = volume.read_at(0, volume.length_bytes)
        refused(lambda: volume.write_at(0, os.urandom(400000)))
        assert volume.read_at(0, volume.length_bytes) == before
        m.rollback()
        assert not m.is_modified


# ---- the journal belongs to the file ----

def fnv1a64(data):
    h = 0xCBF29CE484222325
    for b in data:
        h = ((h ^ b) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h


def sealed_journal(length, records):
    body = b"KLVUNDO1" + struct.pack("<QQQ", length, length, len(records))
    for offset, data in records:
        body += struct.pack("<QQ", offset, len(data)) + data
    return body + struct.pack("<Q", fnv1a64(body))


def test_a_journal_beside_a_symlink_is_never_replayed_through_it(floppy, tmp_path):
    """A sealed journal planted beside a symlink to the image: neither a read-only nor a writable
    open through the link replays it, and the image stays byte for byte as it was."""
    link = tmp_path / "link.img"
    link.symlink_to(floppy)
    planted = tmp_path / "link.img.kolvatine-recovery"
    journal = sealed_journal(floppy.stat().st_size, [(0, b"\xee" * 4096)])
    planted.write_bytes(journal)
    original = floppy.read_bytes()
    for writable in (False, True):
        d = kolvatine.discover_media(str(link), writable=writable)
        assert d.image_format == "raw"
        del d
        assert floppy.read_bytes() == original
        assert planted.read_bytes() == journal


def test_a_stale_journal_beside_a_link_never_undoes_later_work(floppy, tmp_path):
    """A commit through a link that died would, before, leave its journal beside the link; an
    open by the real path committed later work, and an open through the link then replayed the
    stale journal over it. The journal is now only ever beside the real file."""
    need("fsck.fat")
    link = tmp_path / "link.img"
    link.symlink_to(floppy)
    stale = tmp_path / "link.img.kolvatine-recovery"
    stale.write_bytes(sealed_journal(floppy.stat().st_size, [(0, floppy.read_bytes()[:65536])]))
    with kolvatine.Session() as s:
        m = s.load_discovery_as(kolvatine.discover_media(str(floppy), writable=True), "pc-3.5-hd")
        m.partition(0).filesystem_as("fat").write_file("LATER.TXT", b"later work\r\n")
        m.commit()
    after = floppy.read_bytes()
    with kolvatine.Session() as s:
        m = s.load_discovery_as(kolvatine.discover_media(str(link), writable=True), "pc-3.5-hd")
        assert m.partition(0).filesystem_as("fat").read_file("LATER.TXT") == b"later work\r\n"
    assert floppy.read_bytes() == after
    assert fsck_clean(floppy)


@pytest.mark.parametrize("plant", ["second-name", "other-owner", "third-party"])
def test_an_untrusted_journal_is_refused_and_nothing_is_written(floppy, tmp_path, plant):
    """A journal is trusted only with one name, owned by the image's owner or by the user
    committing; any other is refused by name, and neither the image nor the journal changes."""
    journal_path = tmp_path / (floppy.name + ".kolvatine-recovery")
    journal = sealed_journal(floppy.stat().st_size, [(0, b"\xee" * 4096)])
    journal_path.write_bytes(journal)
    if plant == "second-name":
        os.link(journal_path, tmp_path / "elsewhere")
        why = "a file with 2 names"
    else:
        if os.geteuid() != 0:
            pytest.skip("giving a file away needs root")
        os.chown(journal_path, 65534, -1)
        image_owner = os.geteuid()
        if plant == "third-party":
            os.chown(floppy, 65533, -1)
            image_owner = 65533
        why = f"owned by user 65534, and the image by user {image_owner}"
    original = floppy.read_bytes()
    for writable in (False, True):
        error = refused(lambda: kolvatine.discover_media(str(floppy), writable=writable))
        assert str(error) == (f"the recovery journal '{journal_path}' beside '{floppy}' is {why}, which no commit of "
                              "this library leaves; refusing to use it, and nothing was written")
        assert floppy.read_bytes() == original
        assert journal_path.read_bytes() == journal


def test_a_commit_never_cuts_a_file_planted_under_its_journals_name(floppy, tmp_path):
    """A second name for some other file, planted where the commit's journal goes after the
    medium was opened: the commit is refused, and neither that file nor the image changes."""
    victim = tmp_path / "victim.bin"
    victim.write_bytes(b"precious" * 1000)
    journal_path = tmp_path / (floppy.name + ".kolvatine-recovery")
    original = floppy.read_bytes()
    with kolvatine.Session() as s:
        m = s.load_discovery_as(kolvatine.discover_media(str(floppy), writable=True), "pc-3.5-hd")
        m.partition(0).filesystem_as("fat").write_file("NEW.TXT", b"new\r\n")
        os.link(victim, journal_path)
        error = refused(m.commit)
        assert "is a file with 2 names" in str(error)
        assert m.is_modified
    assert victim.read_bytes() == b"precious" * 1000
    assert floppy.read_bytes() == original


def test_a_journal_this_user_left_beside_an_image_another_owns_is_replayed(floppy, tmp_path):
    """Committing to an image someone else owns leaves a journal owned by the committer: an
    interrupted commit of that kind is still put back."""
    if os.geteuid() != 0:
        pytest.skip("giving a file away needs root")
    os.chown(floppy, 65533, -1)
    original = floppy.read_bytes()
    journal_path = tmp_path / (floppy.name + ".kolvatine-recovery")
    journal_path.write_bytes(sealed_journal(len(original), [(0, original[:4096])]))
    patch(floppy, 0, b"\xee" * 4096)  # the interrupted commit's first extent
    kolvatine.discover_media(str(floppy), writable=False)
    assert floppy.read_bytes() == original
    assert not journal_path.exists()


# ---- kill -9 during commits through a link and with failing spills ----

CHILD = r"""
import sys, kolvatine
path, spill, k = sys.argv[1], sys.argv[2] == "1", int(sys.argv[3])
while True:
    k += 1
    with kolvatine.Session() as s:
        m = s.load_discovery_as(kolvatine.discover_media(path, writable=True), "pc-3.5-hd",
                                cache_bytes=6 * 65536)
        fs = m.partition(0).filesystem_as("fat")
        if spill:
            try:
                fs.write_file("HUGE.BIN", bytes(1000000))
                sys.exit("the spill did not fail")
            except kolvatine.Error:
                pass
        fs.write_file("GEN.BIN", bytes([k % 256]) * 100000)
        fs.write_file("GEN.TXT", str(k).encode())
        m.commit()
    print(k, flush=True)
"""


def generation_through(path):
    with kolvatine.Session() as s:
        m = s.load_discovery_as(kolvatine.discover_media(str(path), writable=False), "pc-3.5-hd")
        fs = m.partition(0).filesystem_as("fat")
        names = {e.name for e in fs.entries()}
        assert "HUGE.BIN" not in names
        if "GEN.TXT" not in names:
            assert "GEN.BIN" not in names
            return 0
        k = int(fs.read_file("GEN.TXT"))
        assert fs.read_file("GEN.BIN") == bytes([k % 256]) * 100000
        return k


@pytest.mark.parametrize("through_link,spill", [(True, False), (False, True), (True, True)])
def test_kill_during_commits_leaves_wholly_old_or_wholly_new(floppy, tmp_path, through_link, spill):
    need("fsck.fat")
    link = tmp_path / "link.img"
    link.symlink_to(floppy)
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    if spill:
        env["TMPDIR"] = str(tmp_path / "missing")
    rng = random.Random(17)
    k = 0
    for trial in range(int(os.environ.get("KOLVATINE_KILL_TRIALS", "6"))):
        child = subprocess.Popen([sys.executable, "-c", CHILD, str(link if through_link else floppy),
                                  "1" if spill else "0", str(k)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 env=env)
        time.sleep(rng.uniform(0.3, 1.5))
        child.kill()
        out, err = child.communicate()
        assert child.returncode == -9, err
        # Whatever commit died, its journal (if any) lies beside the file and nowhere else.
        assert not os.path.lexists(str(link) + ".kolvatine-recovery")
        done = [int(x) for x in out.split()]
        last = done[-1] if done else k
        # The first name looked through reconciles; the other must then agree.
        first, second = (link, floppy) if trial % 2 else (floppy, link)
        k = generation_through(first)
        assert k in (last, last + 1)
        assert generation_through(second) == k
        assert not os.path.exists(str(link) + ".kolvatine-recovery")
        assert fsck_clean(floppy)


# ---- corrupt container maps refuse the write ----

def qcow2_l2_slot(image, guest_offset):
    """The file offset of the L2 entry mapping a guest offset, and the entry."""
    raw = image.read_bytes()
    cluster_bits, = struct.unpack_from(">I", raw, 20)
    l1_offset, = struct.unpack_from(">Q", raw, 40)
    cluster = guest_offset >> cluster_bits
    per_l2 = 1 << (cluster_bits - 3)
    l1_entry, = struct.unpack_from(">Q", raw, l1_offset + 8 * (cluster // per_l2))
    l2 = l1_entry & 0x00FFFFFFFFFFFE00
    at = l2 + 8 * (cluster % per_l2)
    return at, struct.unpack_from(">Q", raw, at)[0], l1_offset


def patch(image, at, data):
    with open(image, "r+b") as f:
        f.seek(at)
        f.write(data)


def corrupt_qcow2_into_l1(image, first, second):
    at, entry, l1_offset = qcow2_l2_slot(image, first)
    patch(image, at, struct.pack(">Q", (1 << 63) | l1_offset))
    return "overlaps the L1 table"


def corrupt_qcow2_duplicate(image, first, second):
    _, entry, _ = qcow2_l2_slot(image, first)
    at, _, _ = qcow2_l2_slot(image, second)
    patch(image, at, struct.pack(">Q", entry))
    return "is claimed by both"


def corrupt_vdi_duplicate(image, first, second):
    raw = image.read_bytes()
    block_size, = struct.unpack_from("<I", raw, 376)
    bmap, = struct.unpack_from("<I", raw, 340)
    entry = raw[bmap + 4 * (first // block_size):][:4]
    patch(image, bmap + 4 * (second // block_size), entry)
    return "both address data block"


@pytest.mark.parametrize("fmt,options,corrupt", [
    ("qcow2", ["-o", "cluster_size=4096"], corrupt_qcow2_into_l1),
    ("qcow2", ["-o", "cluster_size=4096"], corrupt_qcow2_duplicate),
    ("vdi", [], corrupt_vdi_duplicate),
])
def test_a_write_through_a_corrupt_map_is_refused(hard_disk, tmp_path, fmt, options, corrupt):
    """Partition 1's first cluster (or block) is mapped onto the L1 table, or partition 2's onto
    partition 1's: qemu-img calls the image corrupt, the image still loads and reads, and the
    commit of a write into partition 1 is refused with the file untouched."""
    need("qemu-img")
    raw, table = hard_disk
    starts = [p["start"] * 512 for p in table["partitions"] if p["type"] == "6"]
    image = tmp_path / f"disk.{fmt}"
    assert qemu("convert", "-f", "raw", "-O", fmt, *options, str(raw), str(image)).returncode == 0
    words = corrupt(image, starts[0], starts[1])
    assert qemu("check", str(image)).returncode != 0
    original = image.read_bytes()
    with kolvatine.Session() as s:
        m = s.load_discovery_as(kolvatine.discover_media(str(image), writable=True), "mbr-block-hd")
        volume = m.partition(1).volume()
        volume.read_at(0, 512)
        volume.write_at(0, b"\x5a" * 512)
        error = refused(m.commit)
        assert error.category == "invalid-image" and words in str(error), str(error)
        assert m.is_modified
    assert image.read_bytes() == original


def test_a_vdi_block_the_file_does_not_hold_is_refused_by_name(hard_disk, tmp_path):
    """Partition 2's first block is pointed at a data block past the end of the file (the header
    counts only the blocks the file holds, so qemu-img check still passes the image, and qemu
    reads the block as zeros). Reading it, or writing part of it, is refused by name; the blocks
    beside it read as qemu reads them; a commit of a write into it, or into a neighbour, is
    refused by name with the file, qemu-img's check and the virtual disk unchanged and nothing
    left beside the image."""
    need("qemu-img")
    raw, table = hard_disk
    image = tmp_path / "disk.vdi"
    assert qemu("convert", "-f", "raw", "-O", "vdi", str(raw), str(image)).returncode == 0
    head = image.read_bytes()[:512]
    bmap, = struct.unpack_from("<I", head, 340)
    data_offset, = struct.unpack_from("<I", head, 344)
    block_size, = struct.unpack_from("<I", head, 376)
    allocated, = struct.unpack_from("<I", head, 388)
    start = [p["start"] * 512 for p in table["partitions"] if p["type"] == "6"][1]
    assert start % block_size == 0
    block = start // block_size
    slot = bmap + 4 * block
    assert struct.unpack_from("<I", image.read_bytes(), slot)[0] < allocated  # mkfs.fat wrote it
    entry = allocated + 2
    patch(image, slot, struct.pack("<I", entry))
    file_len = image.stat().st_size
    assert data_offset + entry * block_size >= file_len
    check = qemu("check", str(image))
    assert check.returncode == 0, check.stdout + check.stderr
    theirs = tmp_path / "theirs.raw"
    assert qemu("convert", "-f", "vdi", "-O", "raw", str(image), str(theirs)).returncode == 0
    disk = theirs.read_bytes()
    original = image.read_bytes()
    words = (f"block {block} of the block map addresses data block {entry} at offset "
             f"{data_offset + entry * block_size}, which the {file_len}-byte file does not hold")

    with kolvatine.Session() as s:
        m = s.load_discovery_as(kolvatine.discover_media(str(image), writable=True), "mbr-block-hd")
        first, second = m.partition(1).volume(), m.partition(2).volume()
        # Its first sector, its last, and a read that runs on from it into the next block.
        for offset, length in ((0, 512), (block_size - 512, 512), (block_size - 512, 1024)):
            error = refused(lambda: second.read_at(offset, length))
            assert (error.category, error.rule) == ("invalid-image", None) and words in str(error), str(error)
        first_end = first.length_bytes
        assert first.read_at(first_end - block_size, block_size) == disk[start - block_size:start]
        assert first.read_at(0, block_size) == disk[start - first_end:start - first_end + block_size]
        assert second.read_at(block_size, block_size) == disk[start + block_size:start + 2 * block_size]

        # A write of part of it reads the rest first, so it is refused then, with nothing kept.
        error = refused(lambda: second.write_at(0, b"\x5a" * 512))
        assert error.category == "invalid-image" and words in str(error), str(error)
        assert not m.is_modified
        # A whole 64 KiB of it, or any write beside it, is kept until the commit refuses it.
        for writes in ([(second, 0, 65536), (first, 0, 512)], [(first, first_end - 512, 512)]):
            for volume, offset, length in writes:
                volume.write_at(offset, b"\x5a" * length)
            error = refused(m.commit)
            assert error.category == "invalid-image", str(error)
            assert words + "; refusing to write through a corrupt block map" in str(error), str(error)
            assert m.is_modified
            m.rollback()

    assert image.read_bytes() == original
    assert sorted(p.name for p in tmp_path.iterdir()) == ["disk.vdi", "hd.img", "theirs.raw"]
    after = qemu("check", str(image))
    assert (after.returncode, after.stdout, after.stderr) == (check.returncode, check.stdout, check.stderr)
    compare = qemu("compare", "-f", "vdi", "-F", "raw", str(image), str(theirs))
    assert compare.returncode == 0, compare.stdout + compare.stderr


# ---- an oversized L1 table ----

def test_an_l1_table_far_past_the_virtual_size_costs_no_memory(tmp_path):
    """A 64 MiB qcow2 whose header states 2^27 L1 entries (a 1 GiB table, sparse in the file):
    discovery reads only the entry the virtual size needs, in a child whose peak RSS stays under
    64 MiB (reading the table whole would take 1 GiB)."""
    need("qemu-img")
    image = tmp_path / "big-l1.qcow2"
    assert qemu("create", "-f", "qcow2", str(image), "64M").returncode == 0
    l1_offset, = struct.unpack_from(">Q", image.read_bytes(), 40)
    patch(image, 36, struct.pack(">I", 1 << 27))
    os.truncate(image, l1_offset + 8 * (1 << 27))
    assert os.stat(image).st_blocks * 512 < 1 << 20
    # The peak of this process's own memory (VmHWM): ru_maxrss would also count the peak of the
    # test runner the child was spawned from.
    probe = ("import sys,kolvatine\n"
             "d=kolvatine.discover_media(sys.argv[1], writable=False)\n"
             "assert d.size == 64<<20\n"
             "print([l.split()[1] for l in open('/proc/self/status') if l.startswith('VmHWM:')][0])\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    out = subprocess.run([sys.executable, "-c", probe, str(image)], capture_output=True, text=True, env=env)
    assert out.returncode == 0, out.stderr
    assert int(out.stdout) * 1024 < 64 << 20


# ---- only regular files and block devices ----

def make_fifo(tmp_path):
    path = tmp_path / "fifo.img"
    os.mkfifo(path)
    return str(path), "FIFO"


def make_socket(tmp_path):
    path = tmp_path / "sock.img"
    sock = socket.socket(socket.AF_UNIX)
    sock.bind(str(path))
    make_socket.keep = sock
    return str(path), None  # a socket cannot be opened by name at all


def char_device(tmp_path):
    return "/dev/null", "character device"


def procfs_file(tmp_path):
    return "/proc/self/status", "procfs file"


@pytest.mark.parametrize("make", [make_fifo, make_socket, char_device, procfs_file])
@pytest.mark.parametrize("writable", [False, True])
def test_special_files_are_refused_without_waiting(tmp_path, make, writable):
    """A FIFO with no writer would block a plain open for good: discovery runs in a child under
    a deadline, and every special file is refused by name with nothing written."""
    path, kind = make(tmp_path)
    if writable and path.startswith("/proc"):
        path = "/proc/self/comm"  # a procfs file that opens for writing
    probe = ("import sys,kolvatine\n"
             "try:\n"
             "  kolvatine.discover_media(sys.argv[1], writable=sys.argv[2]=='1')\n"
             "  print('accepted')\n"
             "except kolvatine.Error as e:\n"
             "  print(e.category); print(e)\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    out = subprocess.run([sys.executable, "-c", probe, path, "1" if writable else "0"], capture_output=True,
                         text=True, env=env, timeout=30)
    category, text = out.stdout.split("\n", 1)
    assert category == "io", out.stdout + out.stderr
    purpose = "writing" if writable else "reading"
    if kind is None:
        assert text.startswith(f"cannot open '{path}' for {purpose}: ")
    else:
        assert text.strip() == (f"cannot open '{path}' for {purpose}: it is a {kind}, and a medium is held only by "
                                "a regular file or a block device")


def test_a_handed_over_fifo_is_refused(tmp_path):
    read_end, write_end = os.pipe()
    try:
        with kolvatine.Session() as s:
            error = refused(lambda: s.load_media(read_end, "raw", device="pc-3.5-hd", block_bytes=512))
        assert str(error) == ("the handed-over source is a FIFO, and a medium is held only by a regular file or a "
                              "block device")
    finally:
        os.close(read_end)
        os.close(write_end)
