import os
import sys

# The test command puts the freshly built module (and the test-only probe) first on the path.
_build = os.environ.get("KOLVATINE_BUILD_DIR")
if _build and _build not in sys.path:
    sys.path.insert(0, _build)

import json
import shutil
import subprocess
import textwrap

import pytest


def run(*args, **kwargs):
    return subprocess.run(args, check=True, capture_output=True, **kwargs)


def need(tool):
    if shutil.which(tool) is None:
        pytest.skip(f"{tool} is not installed")


def refusal(call):
    """The (category, rule, text) of the kolvatine.Error that `call` raises."""
    import kolvatine

    with pytest.raises(kolvatine.Error) as info:
        call()
    return info.value.category, info.value.rule, str(info.value)


def mtype(image, name):
    """A file of a FAT image as mtools reads it."""
    return run("mtype", "-i", str(image), "::" + name).stdout


_CHILD_PRELUDE = """
import json, sys
import kolvatine

def refused(call):
    try:
        call()
    except kolvatine.Error as e:
        return [e.category, str(e)]
    return None

def peak():
    # This process's own high-water mark: ru_maxrss would carry the parent's over the fork.
    return next(int(l.split()[1]) for l in open('/proc/self/status') if l.startswith('VmHWM:')) * 1024
"""


def reads_in_child(where, body):
    """Runs `body` in a fresh interpreter in `where`, after a prelude that gives it `refused`
    (a call's refusal as [category, text], or None) and `peak` (its memory high-water mark in
    bytes). The child's TMPDIR is a scratch folder that must be left empty: every spool it made
    is gone. Answers what the body printed, read as JSON."""
    scratch = where / "scratch"
    scratch.mkdir()
    env = dict(os.environ, TMPDIR=str(scratch), PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", _CHILD_PRELUDE + textwrap.dedent(body)], cwd=where, env=env,
                          check=True, capture_output=True, text=True)
    assert list(scratch.iterdir()) == []
    return json.loads(done.stdout)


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
