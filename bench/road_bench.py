"""The whole road a Python user walks (discover_media, load_discovery_as, filesystem_as, then the
verb), timed side by side with the tool a user would compare it with, in one run: each
repetition runs ours and then the peer, the best of each is kept, and the ratio printed is
ours / peer (below 1.0 is faster). Writes are committed, journalled and flushed by us, so the
peer's writes are followed by an fsync of the image.

    PYTHONPATH=build/rel python3 bench/road_bench.py [row ...] [--raw-mib N] [--qcow2-mib N] [--reps N]

Rows: stat, write_many, read_big, write_big, write_raw, qcow2, read_at (all by default).
BENCH_DIR chooses the directory the files are made in.
"""
import argparse
import filecmp
import os
import shutil
import subprocess
import tempfile
import time

import kolvatine
from raw_bench import flush, make_image

FILES = 2000
BIG = 48 << 20


def run(*argv, **kw):
    subprocess.run(argv, check=True, capture_output=True, **kw)


def fresh_fat16(path, mib=64):
    with open(path, "wb") as f:
        f.truncate(mib << 20)
    run("mkfs.fat", "-F", "16", path)
    return path


def fresh_pair(tmp, stem):
    """Two image paths, ours and the peer's, and what makes both fresh FAT16 volumes again."""
    a, b = os.path.join(tmp, stem + "_a.img"), os.path.join(tmp, stem + "_b.img")

    def prepare():
        fresh_fat16(a)
        fresh_fat16(b)

    return a, b, prepare


def alternate(reps, ours, peer, before=None):
    """Best of `reps` of each, ours and the peer alternating; `before` runs untimed ahead of each."""
    best_ours = best_peer = float("inf")
    for _ in range(reps):
        for which in (0, 1):
            if before:
                before()
            t = time.perf_counter()
            (ours if which == 0 else peer)()
            elapsed = time.perf_counter() - t
            if which == 0:
                best_ours = min(best_ours, elapsed)
            else:
                best_peer = min(best_peer, elapsed)
    return best_ours, best_peer


def report(label, ours, peer, peer_name):
    print(f"{label:<40} kolvatine {ours * 1e3:9.1f} ms   {peer_name:<22} {peer * 1e3:9.1f} ms   "
          f"ratio {ours / peer:5.2f}", flush=True)


def open_fat(session, path, writable):
    medium = session.load_discovery_as(kolvatine.discover_media(path, writable=writable), "sector-floppy")
    return medium, medium.partition(0).filesystem_as("fat")


def row_stat(tmp, reps):
    names = [f"F{i:05d}.BIN" for i in range(FILES)]
    src = os.path.join(tmp, "src")
    os.makedirs(src, exist_ok=True)
    for n in names:
        with open(os.path.join(src, n), "wb") as f:
            f.write(b"x" * 100)
    ours_img = fresh_fat16(os.path.join(tmp, "stat_a.img"))
    run("mmd", "-i", ours_img, "::DIR")
    run("mcopy", "-i", ours_img, *[os.path.join(src, n) for n in names], "::DIR/")
    shutil.rmtree(src)
    peer_img = os.path.join(tmp, "stat_b.img")
    shutil.copyfile(ours_img, peer_img)
    paths = ["DIR/" + n for n in names]
    with kolvatine.Session() as s:
        _, fs = open_fat(s, ours_img, writable=False)
        assert len(fs.entries("DIR")) == FILES

        def ours():
            for p in paths:
                fs.stat(p)

        ours_t, peer_t = alternate(reps, ours, lambda: run("mdir", "-i", peer_img, "::DIR"))
    report(f"stat of each of {FILES} files", ours_t, peer_t, "mdir ::DIR")


def row_write_many(tmp, reps):
    files = [(f"F{i:05d}.BIN", os.urandom(4096)) for i in range(FILES)]
    src = os.path.join(tmp, "src")
    os.makedirs(src, exist_ok=True)
    for name, data in files:
        with open(os.path.join(src, name), "wb") as f:
            f.write(data)
    a, b, prepare = fresh_pair(tmp, "many")

    def ours():
        with kolvatine.Session() as s:
            m, fs = open_fat(s, a, writable=True)
            fs.make_directory("DIR")
            for name, data in files:
                fs.write_file("DIR/" + name, data)
            m.commit()

    def peer():
        run("mmd", "-i", b, "::DIR")
        run("mcopy", "-i", b, *[os.path.join(src, n) for n, _ in files], "::DIR/")
        flush(b)

    ours_t, peer_t = alternate(reps, ours, peer, prepare)
    shutil.rmtree(src)
    report(f"write_file {FILES} x 4 KiB + commit", ours_t, peer_t, "mcopy + fsync")


def row_read_big(tmp, reps):
    data = os.urandom(BIG)
    src = os.path.join(tmp, "BIG.BIN")
    with open(src, "wb") as f:
        f.write(data)
    img = fresh_fat16(os.path.join(tmp, "big_r.img"))
    run("mcopy", "-i", img, src, "::BIG.BIN")
    peer_img = os.path.join(tmp, "big_r_peer.img")
    shutil.copyfile(img, peer_img)
    with kolvatine.Session() as s:
        _, fs = open_fat(s, img, writable=False)
        assert fs.read_file("BIG.BIN") == data
        with open(os.devnull, "wb") as null:
            ours_t, peer_t = alternate(reps, lambda: fs.read_file("BIG.BIN"),
                                       lambda: subprocess.run(["mcopy", "-i", peer_img, "::BIG.BIN", "-"],
                                                              check=True, stdout=null))
        report("read_file of a 48 MiB file", ours_t, peer_t, "mcopy ::BIG.BIN -")
        f = fs.get_file("BIG.BIN")
        fd = os.open(src, os.O_RDONLY)
        try:
            ours_t, peer_t = alternate(reps, lambda: fs.read_file("BIG.BIN"), lambda: os.pread(fd, BIG, 0))
            report("read_file of a 48 MiB file", ours_t, peer_t, "os.pread into bytes")
            ours_t, peer_t = alternate(reps, f.bytes, lambda: os.pread(fd, BIG, 0))
            report("File.bytes of a 48 MiB file", ours_t, peer_t, "os.pread into bytes")
            ours_t, peer_t = alternate(reps, lambda: f.read_at(0, BIG), lambda: os.pread(fd, BIG, 0))
            report("File.read_at of a 48 MiB file", ours_t, peer_t, "os.pread into bytes")
        finally:
            os.close(fd)
    os.remove(src)


def row_write_big(tmp, reps):
    data = os.urandom(BIG)
    src = os.path.join(tmp, "BIG.BIN")
    with open(src, "wb") as f:
        f.write(data)
    a, b, prepare = fresh_pair(tmp, "big")

    def ours():
        with kolvatine.Session() as s:
            m, fs = open_fat(s, a, writable=True)
            fs.write_file("BIG.BIN", data)
            m.commit()

    def peer():
        run("mcopy", "-i", b, src, "::BIG.BIN")
        flush(b)

    ours_t, peer_t = alternate(reps, ours, peer, prepare)
    os.remove(src)
    report("write_file of 48 MiB + commit", ours_t, peer_t, "mcopy + fsync")


def incompressible_fat16(path, mib):
    make_image(path, mib << 20)
    with open(path, "rb") as f:
        while f.read(16 << 20):
            pass


def row_write_raw(tmp, reps, mib):
    src = os.path.join(tmp, "raw_src.img")
    out = os.path.join(tmp, "raw_out.img")
    incompressible_fat16(src, mib)

    def clear():
        if os.path.exists(out):
            os.remove(out)
        os.sync()

    def peer():
        run("cp", src, out)
        flush(out)

    with kolvatine.Session() as s:
        m = s.load_discovery_as(kolvatine.discover_media(src, writable=False), "sector-floppy")
        clear()
        m.write_raw(out)
        assert filecmp.cmp(src, out, shallow=False), "the rendition differs from its source"
        ours_t, peer_t = alternate(reps, lambda: m.write_raw(out), peer, clear)
    clear()
    os.remove(src)
    report(f"write_raw of a {mib} MiB image", ours_t, peer_t, "cp + fsync")


def row_qcow2(tmp, reps, mib):
    raw = os.path.join(tmp, "q_src.img")
    img = os.path.join(tmp, "q.qcow2")
    # The peer's output goes to memory, so that what it pays for writing is small.
    out = os.path.join(os.environ.get("BENCH_SHM", "/dev/shm"), f"kolvatine-bench-{os.getpid()}.raw")
    block = os.urandom(16 << 20)
    with open(raw, "wb") as f:
        for _ in range(mib // 16):
            f.write(block)
    run("sfdisk", "-q", raw, input=b"start=2048, type=6\n")
    run("qemu-img", "convert", "-f", "raw", "-O", "qcow2", raw, img)
    os.remove(raw)
    # The peer reads its own copy: qemu-img will not read a file another process holds a claim on.
    peer_img = os.path.join(tmp, "q_peer.qcow2")
    shutil.copyfile(img, peer_img)
    chunk = 64 << 20

    def clear():
        if os.path.exists(out):
            os.remove(out)

    with kolvatine.Session() as s:
        m = s.load_discovery_as(kolvatine.discover_media(img, writable=False), "mbr-block-hd")
        vol = m.partition(1).volume()
        size = vol.length_bytes

        def ours():
            for at in range(0, size, chunk):
                vol.read_at(at, min(chunk, size - at))

        ours_t, peer_t = alternate(reps, ours, lambda: run("qemu-img", "convert", "-f", "qcow2", "-O", "raw",
                                                           peer_img, out), clear)
    clear()
    report(f"whole read of a {mib} MiB qcow2", ours_t, peer_t, "qemu-img convert -O raw")


def row_read_at(tmp, reps):
    path = os.path.join(tmp, "seq.img")
    incompressible_fat16(path, 256)
    chunk = 1 << 20
    with kolvatine.Session() as s:
        m = s.load_discovery_as(kolvatine.discover_media(path, writable=False), "sector-floppy")
        fd = os.open(path, os.O_RDONLY)
        try:
            ours_t, peer_t = alternate(reps, lambda: [m.read_at(i * chunk, chunk) for i in range(256)],
                                       lambda: [os.pread(fd, chunk, i * chunk) for i in range(256)])
        finally:
            os.close(fd)
    os.remove(path)
    report("read_at 256 x 1 MiB in order", ours_t, peer_t, "os.pread loop")


def main():
    rows = ["stat", "write_many", "read_big", "write_big", "write_raw", "qcow2", "read_at"]
    parser = argparse.ArgumentParser()
    parser.add_argument("rows", nargs="*", default=[])
    parser.add_argument("--raw-mib", type=int, default=1024)
    parser.add_argument("--qcow2-mib", type=int, default=1024)
    parser.add_argument("--reps", type=int, default=5)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_DIR")) as tmp:
        for row in args.rows or rows:
            if row == "stat":
                row_stat(tmp, args.reps)
            elif row == "write_many":
                row_write_many(tmp, args.reps)
            elif row == "read_big":
                row_read_big(tmp, args.reps)
            elif row == "write_big":
                row_write_big(tmp, args.reps)
            elif row == "write_raw":
                row_write_raw(tmp, args.reps, args.raw_mib)
            elif row == "qcow2":
                row_qcow2(tmp, args.reps, args.qcow2_mib)
            elif row == "read_at":
                row_read_at(tmp, args.reps)


if __name__ == "__main__":
    main()
