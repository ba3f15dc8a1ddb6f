import os
import subprocess

import pytest

import kolvatine
from conftest import run


def refusal(call):
    with pytest.raises(kolvatine.Error) as info:
        call()
    return info.value.category, info.value.rule, str(info.value)


def fsck_clean(image, offset=0, length=None):
    if offset or length:
        cut = image.parent / "volume.img"
        with open(image, "rb") as f:
            f.seek(offset)
            cut.write_bytes(f.read(length))
        image = cut
    return subprocess.run(["fsck.fat", "-n", str(image)], capture_output=True).returncode == 0


def tree(image, offset=0):
    target = f"{image}@@{offset}" if offset else str(image)
    out = run("mdir", "-i", target, "-/", "-b", "::").stdout.decode()
    return sorted(line.strip() for line in out.splitlines() if line.strip())


def mtype(image, path, offset=0):
    target = f"{image}@@{offset}" if offset else str(image)
    return run("mtype", "-i", target, "::" + path).stdout


def write_road(space):
    """The writes every volume takes: small, exactly one cluster, > 64 KiB, nested, resized."""
    files = {
        "SMALL.TXT": b"hello\r\n",
        "NEW/DIR/ONE.BIN": os.urandom(512 * 4),  # 2048 bytes: a FAT16 -s 4 cluster; two FAT12 ones
        "NEW/DIR/BIG.BIN": os.urandom(70001),
    }
    space.make_directory("NEW/DIR")  # write_file takes an existing parent
    for path, data in files.items():
        space.write_file(path, data)
    space.resize_file("NEW/DIR/BIG.BIN", 80000)
    files["NEW/DIR/BIG.BIN"] += bytes(80000 - 70001)
    space.resize_file("SMALL.TXT", 3)
    files["SMALL.TXT"] = files["SMALL.TXT"][:3]
    space.make_directory("EMPTY/SUB")
    space.make_directory("EMPTY/SUB")  # again: nothing changes
    return files


def test_floppy_writes_commit_and_outside_tools_agree(floppy):
    with kolvatine.Session() as s:
        m = s.load_discovery_as(kolvatine.discover_media(floppy, writable=True), "pc-3.5-hd")
        fs = m.partition(0).filesystem_as("fat")
        files = write_road(fs)
        assert m.is_modified
        for path, data in files.items():
            assert fs.read_file(path) == data
        f = fs.get_file("SMALL.TXT")
        f.write_at(1, b"Z")
        assert f.bytes() == b"hZl"
        files["SMALL.TXT"] = b"hZl"
        assert refusal(lambda: f.write_at(2, b"xx"))[0] in ("io", "invalid-image")
        m.commit()
        assert not m.is_modified
    assert fsck_clean(floppy)
    assert tree(floppy) == sorted(["::/HELLO.TXT", "::/SMALL.TXT", "::/NEW/", "::/NEW/DIR/", "::/NEW/DIR/ONE.BIN",
                                   "::/NEW/DIR/BIG.BIN", "::/EMPTY/", "::/EMPTY/SUB/"])
    for path, data in files.items():
        assert mtype(floppy, path) == data
    assert mtype(floppy, "HELLO.TXT") == b"hello, world\r\n" * 100  # what mtools wrote is untouched


def test_each_fat16_partition_of_an_mbr_disk(hard_disk):
    path, table = hard_disk
    data_parts = [p for p in table["partitions"] if p["type"] == "6"]
    with kolvatine.Session() as s:
        m = s.load_discovery_as(kolvatine.discover_media(path, writable=True), "mbr-block-hd")
        written = {}
        for p in m.partitions():
            if p.bears_namespace:
                fs = p.filesystem()
                written[p.start_bytes] = write_road(fs)
        m.commit()
    for part in data_parts:
        start, length = part["start"] * 512, part["size"] * 512
        files = written[start]
        for name, data in files.items():
            assert mtype(path, name, start) == data
        assert fsck_clean(path, start, length)


def test_rollback_leaves_the_artifact_byte_identical(floppy):
    before = floppy.read_bytes()
    with kolvatine.Session() as s:
        m = s.load_discovery_as(kolvatine.discover_media(floppy, writable=True), "pc-3.5-hd")
        fs = m.partition(0).filesystem_as("fat")
        fs.write_file("GONE.TXT", b"soon gone")
        assert fs.stat("gone.txt").size_bytes == 9
        m.rollback()
        assert fs.stat("GONE.TXT") is None and not m.is_modified
        m.commit()  # nothing buffered: nothing changes
    assert floppy.read_bytes() == before


def test_read_only_and_full_volumes_refuse_and_write_nothing(floppy):
    before = floppy.read_bytes()
    with kolvatine.Session() as s:
        ro = s.load_discovery_as(kolvatine.discover_media(floppy, writable=False), "pc-3.5-hd")
        fs = ro.partition(0).filesystem_as("fat")
        for call in (lambda: fs.write_file("X.TXT", b"x"), lambda: fs.make_directory(""),
                     lambda: fs.resize_file("HELLO.TXT", 1), lambda: fs.get_file("HELLO.TXT").write_at(0, b"x")):
            assert refusal(call) == ("read-only", None, f"'{floppy}' was opened for reading; write actions are denied")
        assert fs.read_file("HELLO.TXT")  # reading still works
        s.release_media(ro.id)
        m = s.load_discovery_as(kolvatine.discover_media(floppy, writable=True), "pc-3.5-hd")
        fs = m.partition(0).filesystem_as("fat")
        category, rule, text = refusal(lambda: fs.write_file("HUGE.BIN", bytes(2 * 1474560)))
        assert (category, rule) == ("no-space", None)
        assert text.startswith("invalid fat disk image: volume full: 5760 clusters needed, ")
        assert not m.is_modified
        assert refusal(lambda: fs.write_file("", b"x")) == ("io", None, "a file path is required")
        assert refusal(lambda: fs.write_file("A/../B", b"x")) == ("io", None, "path 'A/../B' may not contain '..'")
        assert refusal(lambda: fs.write_file("TOOLONGNAME.TXT", b"x"))[1] == "base-too-long"
        assert refusal(lambda: fs.write_file("MISSING/X.TXT", b"x"))[0] == "not-found"
        with pytest.raises(TypeError):
            fs.write_file("X.TXT", bytearray(b"x"))
        m.commit()
    assert floppy.read_bytes() == before


def test_writes_are_refused_on_read_only_namespaces(tmp_path):
    from test_spaces import hdos_image
    image = tmp_path / "hdos.h8d"
    image.write_bytes(hdos_image(os.urandom(768)))
    with kolvatine.Session() as s:
        m = s.load_discovery(kolvatine.discover_media(image, writable=True))
        fs = m.partition(0).filesystem_as("hdos")
        for call in (lambda: fs.write_file("A.B", b""), lambda: fs.make_directory("D"),
                     lambda: fs.get_file("README.TXT").write_at(0, b"x")):
            assert refusal(call) == ("read-only", "namespace-not-writable",
                                     "this release reads the hdos namespace and does not write it")


def test_committed_writes_survive_a_new_session(floppy):
    data = os.urandom(5000)
    with kolvatine.Session() as s:
        m = s.load_discovery_as(kolvatine.discover_media(floppy, writable=True), "pc-3.5-hd")
        m.partition(0).filesystem_as("fat").write_file("KEEP.BIN", data)
        m.commit()
        assert not os.path.exists(str(floppy) + ".kolvatine-recovery")
    with kolvatine.Session() as s:
        m = s.load_discovery_as(kolvatine.discover_media(floppy, writable=False), "pc-3.5-hd")
        assert m.partition(0).filesystem_as("fat").read_file("KEEP.BIN") == data
