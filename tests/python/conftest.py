import os
import sys

# The test command puts the freshly built module (and the test-only probe) first on the path.
_build = os.environ.get("KOLVATINE_BUILD_DIR")
if _build and _build not in sys.path:
    sys.path.insert(0, _build)

import json
import shutil
import subprocess

import pytest


def run(*args, **kwargs):
    return subprocess.run(args, check=True, capture_output=True, **kwargs)


def need(tool):
    if shutil.which(tool) is None:
        pytest.skip(f"{tool} is not installed")


@pytest.fixture
def floppy(tmp_path):
    """A 1.44 MB FAT12 floppy made by mtools, with a file in it."""
    need("mformat")
    path = tmp_path / "fd.img"
    run("mformat", "-C", "-i", str(path), "-f", "1440", "-v", "TESTVOL", "::")
    (tmp_path / "hello.txt").write_bytes(b"hello, world\r\n" * 100)
    run("mcopy", "-i", str(path), str(tmp_path / "hello.txt"), "::HELLO.TXT")
    return path


@pytest.fixture
def hard_disk(tmp_path):
    """A 64 MiB MBR disk made by sfdisk: two primaries, an extended with one logical, FAT16 in
    the data partitions. Answers the path and sfdisk's own view of the table."""
    need("sfdisk")
    need("mkfs.fat")
    path = tmp_path / "hd.img"
    with open(path, "wb") as f:
        f.truncate(64 << 20)
    run("sfdisk", "-q", str(path), input=b"label: dos\n,16M,6\n,16M,6\n,,5\n,8M,6\n")
    table = json.loads(run("sfdisk", "-J", str(path)).stdout)["partitiontable"]
    for part in table["partitions"]:
        if part["type"] == "6":
            run("mkfs.fat", "-F", "16", "-s", "2", f"--offset={part['start']}", str(path), str(part["size"] // 2))
    return path, table
