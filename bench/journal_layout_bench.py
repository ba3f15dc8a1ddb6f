"""What a recovery journal's layout on disk costs the file system a commit runs on: a journal of
48 MiB of old bytes that are all zeros (a fresh sparse image), its 16-byte record heads every
65,552 bytes, written, flushed and retired (cut to nothing, flushed, unlinked) three ways. All
three read back the same bytes.

    plain     every byte written (what the library does)
    reserved  the whole length reserved with fallocate first, then only the heads written: the
              zeros stay unwritten-allocated (no data I/O), but each head splits the reservation
    holes     only the heads written into a file that is then extended: the zeros are holes

A layout pays off only where freeing a file of many extents is cheap. Where the file system
frees each extent on its own (online discard without a journal to batch the frees), the
retire of the last two costs far more than writing the zeros saves.

    python3 bench/journal_layout_bench.py [--reps N] [--records N]

BENCH_DIR chooses the directory (the file system) the journals are made in.
"""
import argparse
import ctypes
import errno
import os
import tempfile
import time

HEADER, HEAD, SEAL, EXTENT = 32, 16, 8, 65536

libc = ctypes.CDLL(None, use_errno=True)
libc.fallocate.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_int64, ctypes.c_int64]


def write_journal(path, layout, records):
    length = HEADER + records * (HEAD + EXTENT) + SEAL
    fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_TRUNC, 0o600)
    if layout == "reserved" and libc.fallocate(fd, 0, 0, length) != 0:
        err = ctypes.get_errno()
        os.close(fd)
        raise OSError(err, os.strerror(err))
    zeros = bytes(EXTENT)
    os.pwrite(fd, b"KLVUNDO1" + bytes(HEADER - 8), 0)
    pos = HEADER
    for i in range(records):
        head = (i * EXTENT).to_bytes(8, "little") + EXTENT.to_bytes(8, "little")
        os.pwrite(fd, head + zeros if layout == "plain" else head, pos)
        pos += HEAD + EXTENT
    os.pwrite(fd, bytes(SEAL), pos)
    if layout == "holes":
        os.ftruncate(fd, length)
    return fd


def one(directory, layout, records):
    path = os.path.join(directory, "journal.bin")
    t0 = time.perf_counter()
    fd = write_journal(path, layout, records)
    os.fsync(fd)
    t1 = time.perf_counter()
    os.ftruncate(fd, 0)
    os.fsync(fd)
    os.close(fd)
    os.unlink(path)
    dfd = os.open(directory, os.O_RDONLY)
    try:
        os.fsync(dfd)
    finally:
        os.close(dfd)
    t2 = time.perf_counter()
    return t1 - t0, t2 - t1


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--reps", type=int, default=5)
    parser.add_argument("--records", type=int, default=768)
    args = parser.parse_args()
    layouts = ["plain", "reserved", "holes"]
    with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_DIR")) as tmp:
        try:
            one(tmp, "reserved", 1)
        except OSError as e:
            if e.errno not in (errno.EOPNOTSUPP, errno.ENOSYS):
                raise
            print("fallocate is not supported here: the reserved layout would fall back to plain")
            layouts.remove("reserved")
        times = {name: [] for name in layouts}
        for _ in range(args.reps):
            for name in layouts:
                times[name].append(one(tmp, name, args.records))
    print(f"journal of {args.records} zero records ({args.records * EXTENT >> 20} MiB of old bytes), "
          f"{args.reps} runs, min-max ms:")
    for name, runs in times.items():
        write = [w * 1e3 for w, _ in runs]
        retire = [r * 1e3 for _, r in runs]
        total = [w + r for w, r in zip(write, retire)]
        print(f"  {name:<9} write+flush {min(write):7.1f}-{max(write):7.1f}   retire {min(retire):7.1f}-"
              f"{max(retire):7.1f}   total {min(total):7.1f}-{max(total):7.1f}", flush=True)


if __name__ == "__main__":
    main()
