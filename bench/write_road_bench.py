"""The writing road through the module, committed, against mcopy doing the same:
2,000 files of 4 KiB into one directory of a 64 MiB FAT16 image, and one 48 MiB file.

    PYTHONPATH=build/rel python3 bench/write_road_bench.py
"""
import os
import subprocess
import tempfile
import time

import kolvatine


def fresh(tmp, name):
    path = os.path.join(tmp, name)
    with open(path, "wb") as f:
        f.truncate(64 << 20)
    subprocess.run(["mkfs.fat", "-F", "16", path], check=True, capture_output=True)
    return path


def ours(path, files):
    t = time.perf_counter()
    with kolvatine.Session() as s:
        m = s.load_discovery_as(kolvatine.discover_media(path, writable=True), "sector-floppy")
        fs = m.partition(0).filesystem_as("fat")
        fs.make_directory("DIR")
        for name, data in files:
            fs.write_file("DIR/" + name, data)
        m.commit()
    return time.perf_counter() - t


def theirs(path, tmp, files):
    src = os.path.join(tmp, "src")
    os.makedirs(src, exist_ok=True)
    for name, data in files:
        with open(os.path.join(src, name), "wb") as f:
            f.write(data)
    t = time.perf_counter()
    subprocess.run(["mmd", "-i", path, "::DIR"], check=True)
    subprocess.run(["mcopy", "-i", path] + [os.path.join(src, n) for n, _ in files] + ["::DIR/"], check=True)
    elapsed = time.perf_counter() - t
    for name, _ in files:
        os.remove(os.path.join(src, name))
    return elapsed


def main():
    cases = {
        "2,000 files of 4 KiB": [(f"F{i:05d}.BIN", os.urandom(4096)) for i in range(2000)],
        "one 48 MiB file": [("BIG.BIN", os.urandom(48 << 20))],
    }
    with tempfile.TemporaryDirectory() as tmp:
        for label, files in cases.items():
            a = min(ours(fresh(tmp, "a.img"), files) for _ in range(3))
            b = min(theirs(fresh(tmp, "b.img"), tmp, files) for _ in range(3))
            print(f"{label}: kolvatine {a * 1000:.0f} ms (committed, journalled, fsynced); mcopy {b * 1000:.0f} ms")


if __name__ == "__main__":
    main()
