"""qcow2, VDI and ImageDisk images through the whole module: read, written through the durable
commit, and checked by the tools that wrote them."""
import json
import os
import shutil
import subprocess
import time

import pytest

import kolvatine
from conftest import need, run


def qemu(*args):
    return subprocess.run(["qemu-img", *args], capture_output=True, text=True)


def write_through(path, device, edits, declared=None):
    with kolvatine.Session() as s:
        d = kolvatine.discover_media(path, writable=True)
        m = s.load_discovery_as(d, device)
        fs = m.partition(1).filesystem()
        fs.make_directory("NEW")
        for name, data in edits:
            fs.write_file(name, data)
        m.commit()
        return {name: fs.read_file(name) for name, _ in edits}


@pytest.mark.parametrize("fmt,options", [
    ("qcow2", ["-o", "compat=1.1,cluster_size=4096"]),
    ("qcow2", ["-o", "compat=0.10"]),
    ("vdi", []),
    ("vdi", ["-o", "static=on"]),
])
def test_sparse_containers_write_through_the_commit(hard_disk, tmp_path, fmt, options):
    need("qemu-img")
    raw, _ = hard_disk
    image = tmp_path / f"disk.{fmt}"
    assert qemu("convert", "-f", "raw", "-O", fmt, *options, str(raw), str(image)).returncode == 0
    pristine = tmp_path / f"pristine.{fmt}"
    shutil.copy(image, pristine)
    model = tmp_path / "model.img"
    edits = [("NEW/A.BIN", os.urandom(5000)), ("NEW/B.BIN", os.urandom(70000)), ("ROOT.TXT", b"root\r\n")]
    d = kolvatine.discover_media(image, writable=False)
    assert d.image_format == fmt and d.size == 64 << 20 and d.image_size_bytes == image.stat().st_size
    if fmt == "qcow2":
        del d
        with kolvatine.Session() as s:
            assert s.load_discovery_as(kolvatine.discover_media(image, writable=False), "mbr-block-hd").qcow2_version in (2, 3)
    else:
        del d
    # The two writes stamp their directory entries with the clock; FAT keeps it in 2-second
    # steps, so the pair is written again from the start when a step falls between them.
    for _ in range(5):
        shutil.copy(pristine, image)
        shutil.copy(raw, model)
        step = int(time.time()) // 2
        ours = write_through(image, "mbr-block-hd", edits)
        theirs = write_through(model, "mbr-block-hd", edits)
        if int(time.time()) // 2 == step:
            break
    assert ours == theirs == dict(edits)
    check = qemu("check", "--output=json", str(image))
    assert check.returncode == 0, check.stdout + check.stderr
    report = json.loads(check.stdout) if check.stdout.strip() else {}
    assert report.get("corruptions", 0) == 0
    compare = qemu("compare", "-f", fmt, "-F", "raw", str(image), str(model))
    assert compare.returncode == 0, compare.stdout + compare.stderr


def test_imagedisk_floppy_reads_through_the_module(tmp_path):
    need("dsktrans")
    need("mformat")
    raw = tmp_path / "fd.img"
    run("mformat", "-C", "-i", str(raw), "-f", "360", "-v", "IMDVOL", "::")
    data = os.urandom(30000)
    (tmp_path / "d.bin").write_bytes(data)
    run("mcopy", "-i", str(raw), str(tmp_path / "d.bin"), "::DATA.BIN")
    imd = tmp_path / "fd.imd"
    subprocess.run(["dsktrans", "-otype", "imd", str(raw), str(imd)], capture_output=True)
    assert imd.exists()
    with kolvatine.Session() as s:
        with open(imd, "rb") as f:
            m = s.load_media(f, "imd", device="sector-floppy")
        assert (m.format, m.device_type) == ("imd", "sector-floppy")
        g = m.geometry
        assert (g.state, g.cylinders, g.heads, g.sectors_per_track, g.sector_bytes) == ("determined", 40, 2, 9, 512)
        assert m.read_sector(0, 0, 1) == raw.read_bytes()[:512]
        fs = m.partition(0).filesystem_as("fat")
        assert fs.label().name == "IMDVOL"
        assert fs.read_file("DATA.BIN") == data
