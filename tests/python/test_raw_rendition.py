import os
import shutil
import subprocess

import pytest

import kolvatine


def refused(call, category="io", rule=None):
    with pytest.raises(kolvatine.Error) as info:
        call()
    assert (info.value.category, info.value.rule) == (category, rule)
    return str(info.value)


def parts_files(directory):
    return [n for n in os.listdir(directory) if ".part-" in n]


def test_raw_report_record():
    assert kolvatine.__all__.index("RawReport") == kolvatine.__all__.index("DeviceInfo") + 1
    with pytest.raises(TypeError):
        kolvatine.RawReport()
    with kolvatine.Session() as s:
        m = s.new_media("flexible-3.5-hd")
        m.partition(0).record_as("dos-1.44")
        r = m.describe_raw()
        assert (r.path, r.artifact_bytes, r.sectors_written, r.geometry, r.uncommitted_extents) == (
            None, 1474560, 2880, (80, 2, 18, 512), 0)
        assert [(code, count) for code, _, count in r.declared_loss] == [
            ("article", 1), ("authored-provenance", 1), ("device-type", 1), ("provenance-evidence", 6),
            ("recorded-layout", 1)]
        assert r.declared_loss[2][1] == ("the device the content is recorded by ('pc-3.5-hd'), which a raw artifact "
                                         "does not state and a load of the result declares")
        assert r.declared_loss is not r.declared_loss  # a new list on every access

        blank = s.new_media("flexible-5.25-hd")
        for verb, call in (("describe_raw", blank.describe_raw), ("write_raw", lambda: blank.write_raw("x.img"))):
            assert refused(call, "unsupported").startswith(
                f"'{verb}' addresses content and this authored medium is a blank 5.25-inch high-density flexible disk")


def test_write_raw_of_a_disk_image_is_its_committed_sectors(floppy, tmp_path):
    before = floppy.read_bytes()
    with kolvatine.Session() as s:
        m = s.load_discovery_as(kolvatine.discover_media(floppy, writable=True), "pc-3.5-hd")
        m.write_sector(3, 1, 7, b"\x5a" * 512)
        m.write_sector(60, 0, 1, b"\x5b" * 512)
        out = tmp_path / "copy.img"
        r = m.write_raw(out)  # a path-like destination
        assert r.path == str(out) and r.uncommitted_extents == 2
        assert out.read_bytes() == before  # what was committed, not what is buffered
        codes = [code for code, _, _ in r.declared_loss]
        assert codes[:2] == ["article", "device-type"]
        assert ("provenance-evidence" in codes) == bool(m.assurance.evidence)
        assert "authored-provenance" not in codes and "recorded-layout" not in codes
        assert m.is_modified and m.read_sector(3, 1, 7) == b"\x5a" * 512  # the medium is unchanged
        m.rollback()
        assert m.describe_raw().uncommitted_extents == 0

        # Nothing is ever put over what is already there, and a refusal leaves no file behind.
        assert refused(lambda: m.write_raw(str(out))) == (
            f"cannot write '{out}': something is already there, and a destination this library did not create is "
            "never overwritten")
        assert out.read_bytes() == before
        missing = tmp_path / "no-such-dir" / "x.img"
        assert refused(lambda: m.write_raw(missing)).startswith(f"cannot create '{missing.parent}/.x.img.part-")
        assert not missing.parent.exists()
        with pytest.raises(TypeError) as info:
            m.write_raw(bytes(tmp_path / "y.img"))
        assert info.value.__notes__ == ["while processing 'path'"]
    assert parts_files(tmp_path) == []
    assert floppy.read_bytes() == before


def test_write_raw_refuses_media_without_coordinates(hard_disk, tmp_path):
    # sfdisk's end tuples and mkfs.fat's boot records state different heads and sectors per track.
    path, _ = hard_disk
    with kolvatine.Session() as s:
        m = s.load_discovery_as(kolvatine.discover_media(path, writable=False), "mbr-block-hd")
        assert m.geometry.state == "undetermined"
        text = refused(lambda: m.write_raw(tmp_path / "out.img"), "unsupported", "geometry-undetermined")
        assert text.startswith(f"the sources beneath '{path}' disagree about its geometry")
        refused(m.describe_raw, "unsupported", "geometry-undetermined")
    assert os.listdir(tmp_path) == [path.name]


def test_recorded_blank_takes_files_and_renders_a_volume_the_tools_accept(tmp_path):
    import shutil
    import subprocess
    if shutil.which("fsck.fat") is None or shutil.which("mdir") is None:
        pytest.skip("dosfstools and mtools are needed")
    data = bytes(range(256)) * 300
    with kolvatine.Session() as s:
        m = s.new_media("flexible-3.5-hd")
        m.partition(0).record_as("dos-1.44")
        fs = m.partition(0).filesystem()
        assert fs.kind == "FAT12" and fs.entries() == []
        fs.make_directory("DOCS")
        fs.write_file("DOCS/TABLE.BIN", data)
        m.commit()
        out = tmp_path / "blank.img"
        report = m.write_raw(out)
        assert (report.path, report.artifact_bytes, report.uncommitted_extents) == (str(out), 1474560, 0)
    assert subprocess.run(["fsck.fat", "-n", str(out)], capture_output=True).returncode == 0
    listing = subprocess.run(["mdir", "-i", str(out), "-/", "-b", "::"], capture_output=True, text=True).stdout
    assert "::/DOCS/TABLE.BIN" in listing
    assert subprocess.run(["mtype", "-i", str(out), "::DOCS/TABLE.BIN"], capture_output=True).stdout == data


@pytest.fixture
def random_fat16(tmp_path):
    """16 MiB of random bytes with a FAT16 boot record by mkfs.fat (64 heads, 32 sectors a
    track): several of the rendition's pieces, none of them alike."""
    if shutil.which("mkfs.fat") is None:
        pytest.skip("mkfs.fat is not installed")
    path = tmp_path / "big.img"
    path.write_bytes(os.urandom(16 << 20))
    subprocess.run(["mkfs.fat", "-F", "16", "-g", "64/32", str(path)], check=True, capture_output=True)
    return path


@pytest.mark.parametrize("container", ["raw", "qcow2"])
def test_write_raw_is_the_image_byte_for_byte(random_fat16, tmp_path, container):
    # A raw image is copied from its file by the kernel; a qcow2 one is read through its
    # adapter. qemu-img makes the qcow2 and reads the raw artifact back.
    source, device = random_fat16, "sector-floppy"
    if container == "qcow2":
        if shutil.which("qemu-img") is None:
            pytest.skip("qemu-img is not installed")
        source, device = tmp_path / "big.qcow2", "mbr-sector-hd"
        subprocess.run(["qemu-img", "convert", "-f", "raw", "-O", "qcow2", str(random_fat16), str(source)],
                       check=True, capture_output=True)
    out = tmp_path / "out.img"
    with kolvatine.Session() as s:
        m = s.load_discovery_as(kolvatine.discover_media(source, writable=False), device)
        r = m.write_raw(out)
        assert (r.artifact_bytes, r.geometry) == (16 << 20, (16, 64, 32, 512))
    assert out.read_bytes() == random_fat16.read_bytes()
    if shutil.which("qemu-img") is not None:
        compared = subprocess.run(["qemu-img", "compare", "-f", "raw", "-F", container, str(out), str(source)],
                                  capture_output=True)
        assert compared.returncode == 0, compared.stdout
    assert parts_files(tmp_path) == []


def test_write_raw_of_an_image_cut_short_under_the_session_is_refused(random_fat16, tmp_path):
    # The file loses its second half after the load: the kernel's copy stops at the file's end,
    # and the rest is refused as reading the image refuses it.
    out = tmp_path / "out.img"
    with kolvatine.Session() as s:
        m = s.load_discovery_as(kolvatine.discover_media(random_fat16, writable=False), "sector-floppy")
        os.truncate(random_fat16, 8 << 20)
        text = refused(lambda: m.write_raw(out))
        assert text.startswith(f"read from '{random_fat16}' failed: "), text
    assert not out.exists() and parts_files(tmp_path) == []
