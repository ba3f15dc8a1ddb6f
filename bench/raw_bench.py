"""write_raw of a 1 GiB image against cp of the same file. Run by hand after building:

    PYTHONPATH=build/test python3 bench/raw_bench.py [size_mib]

The image is a FAT16 volume over the whole file (mkfs.fat with 64 heads and 32 sectors per
track, so the boot record and the extent settle a geometry of exactly 1024 cylinders), laid over
incompressible bytes so that nothing is sparse. write_raw flushes its artifact to storage before
moving it into place, so cp is timed both alone and followed by a flush of its copy. Every run
starts from a warm page cache for the source and with no write-back pending. BENCH_DIR chooses
the directory the files are made in.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

import kolvatine


def timed(fn):
    t = time.perf_counter()
    fn()
    return time.perf_counter() - t


def best_of(n, fn, cleanup):
    best = float("inf")
    for _ in range(n):
        best = min(best, timed(fn))
        cleanup()
    return best


def make_image(path, size):
    block = os.urandom(16 << 20)
    with open(path, "wb") as f:
        for _ in range(size // len(block)):
            f.write(block)
    subprocess.run(["mkfs.fat", "-F", "16", "-g", "64/32", path], check=True, capture_output=True)


def flush(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def main():
    size = (int(sys.argv[1]) if len(sys.argv) > 1 else 1024) << 20
    with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_DIR")) as tmp:
        src = os.path.join(tmp, "disk.img")
        out = os.path.join(tmp, "out.img")
        make_image(src, size)
        with open(src, "rb") as f:
            while f.read(16 << 20):
                pass

        def remove():
            # The next run must not pay for this one's write-back.
            os.remove(out)
            os.sync()

        cp = best_of(3, lambda: subprocess.run(["cp", src, out], check=True), remove)
        cp_flushed = best_of(3, lambda: (subprocess.run(["cp", src, out], check=True), flush(out)), remove)
        with kolvatine.Session() as s:
            m = s.load_discovery_as(kolvatine.discover_media(src, writable=False), "sector-floppy")
            report = m.write_raw(out)
            assert report.artifact_bytes == size, report.artifact_bytes
            with open(src, "rb") as a, open(out, "rb") as b:
                while True:
                    x, y = a.read(16 << 20), b.read(16 << 20)
                    assert x == y, "the rendition differs from its source"
                    if not x:
                        break
            remove()
            ours = best_of(3, lambda: m.write_raw(out), remove)
        mib = size / (1 << 20)
        print(f"{mib:.0f} MiB image, geometry {report.geometry}")
        print(f"cp:               {cp:.3f} s ({mib / cp:.0f} MiB/s)")
        print(f"cp + flush:       {cp_flushed:.3f} s ({mib / cp_flushed:.0f} MiB/s)")
        print(f"write_raw:        {ours:.3f} s ({mib / ours:.0f} MiB/s)")
        print(f"write_raw / cp: {ours / cp:.2f}; write_raw / (cp + flush): {ours / cp_flushed:.2f}")
        print(f"filesystem: {shutil.disk_usage(tmp).total >> 30} GiB at {tmp}")


if __name__ == "__main__":
    main()
