"""read_sector over every sector of a 1.44 MB floppy, and read_at of a 64 MiB image in 1 MiB
chunks, against os.pread on the same file. Run by hand after building:

    PYTHONPATH=build/test python3 bench/medium_bench.py
"""
import os
import subprocess
import tempfile
import time

import kolvatine


def best_of(n, fn):
    best = float("inf")
    for _ in range(n):
        t = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t)
    return best


def floptool_convert(source_format, target_format, source, out):
    """Converts `source` into a fresh `out` with floptool: the peer step a flux bench times beside
    the module, and whose output it checks the module's answer against."""
    if os.path.exists(out):
        os.unlink(out)
    subprocess.run(["floptool", "flopconvert", source_format, target_format, source, out], check=True,
                   capture_output=True)


def main():
    with tempfile.TemporaryDirectory() as tmp:
        fd_path = os.path.join(tmp, "fd.img")
        subprocess.run(["mformat", "-C", "-i", fd_path, "-f", "1440", "::"], check=True)
        big = os.path.join(tmp, "big.img")
        with open(big, "wb") as f:
            f.write(os.urandom(64 << 20))
        with kolvatine.Session() as s:
            m = s.load_discovery_as(kolvatine.discover_media(fd_path, writable=False), "pc-3.5-hd")
            coords = [(c, h, r) for c in range(80) for h in range(2) for r in range(1, 19)]
            ours = best_of(5, lambda: [m.read_sector(c, h, r) for c, h, r in coords])
            fd = os.open(fd_path, os.O_RDONLY)
            theirs = best_of(5, lambda: [os.pread(fd, 512, ((c * 2 + h) * 18 + r - 1) * 512) for c, h, r in coords])
            os.close(fd)
            print(f"read_sector x2880: {ours * 1e6 / 2880:.2f} us/call; os.pread {theirs * 1e6 / 2880:.2f} us/call; "
                  f"ratio {ours / theirs:.2f}")
            b = s.load_discovery_as(kolvatine.discover_media(big, writable=False), "mbr-block-hd")
            chunk = 1 << 20
            ours = best_of(5, lambda: [b.read_at(i * chunk, chunk) for i in range(64)])
            fd = os.open(big, os.O_RDONLY)
            theirs = best_of(5, lambda: [os.pread(fd, chunk, i * chunk) for i in range(64)])
            os.close(fd)
            print(f"read_at 64 x 1 MiB: {ours * 1e6 / 64:.1f} us/call; os.pread {theirs * 1e6 / 64:.1f} us/call; "
                  f"ratio {ours / theirs:.2f}")


if __name__ == "__main__":
    main()
