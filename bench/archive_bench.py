"""A 64 MiB deflated zip member read through the module, against Python's zipfile and `unzip -p`
on the same archive; then the same member read in 64 KiB pieces against one whole read. Every
kolvatine run loads the archive afresh, so each one decodes the member.

Then a 64 MiB stored member: its first whole read in a session reads it and holds it against its
CRC-32 on the way, a later one reads it plainly (the sum is kept); the ratio of the two is what
the check costs. Beside them, the same bytes read with Python's own file read, and through
zipfile (which checks the CRC too); and opening the member as a file source, which sums it
once, against opening it again. Run by hand after building:

    PYTHONPATH=build/dev python3 bench/archive_bench.py
"""
import os
import subprocess
import tempfile
import time
import zipfile

import kolvatine
from medium_bench import best_of

SIZE = 64 << 20
PIECE = 64 << 10


def member_bytes():
    # Compressible but not trivial: text-like runs with random bytes between them.
    block = os.urandom(1 << 16)
    return b"".join(block[: 1 << 15] + bytes(1 << 14) + b"kolvatine " * 1638 + b"\n" * 4
                    for _ in range(SIZE // (1 << 16)))[:SIZE]


def main():
    with tempfile.TemporaryDirectory() as tmp:
        data = member_bytes()
        path = os.path.join(tmp, "big.zip")
        with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, compresslevel=6) as z:
            z.writestr("big.bin", data)

        def ours_whole():
            with kolvatine.Session() as s:
                fs = s.load_discovery(kolvatine.discover_media(path, writable=False)).partition(0).filesystem()
                assert len(fs.read_file("big.bin")) == SIZE

        def ours_pieces():
            with kolvatine.Session() as s:
                fs = s.load_discovery(kolvatine.discover_media(path, writable=False)).partition(0).filesystem()
                f = fs.get_file("big.bin")
                got = 0
                for offset in range(0, SIZE, PIECE):
                    got += len(f.read_at(offset, PIECE))
                assert got == SIZE

        def zipfile_whole():
            with zipfile.ZipFile(path) as z:
                assert len(z.read("big.bin")) == SIZE

        def unzip_whole():
            out = subprocess.run(["unzip", "-p", path, "big.bin"], check=True, capture_output=True).stdout
            assert len(out) == SIZE

        with kolvatine.Session() as s:
            fs = s.load_discovery(kolvatine.discover_media(path, writable=False)).partition(0).filesystem()
            assert fs.read_file("big.bin") == data

        whole = best_of(5, ours_whole)
        pieces = best_of(5, ours_pieces)
        theirs = best_of(5, zipfile_whole)
        unzip = best_of(5, unzip_whole)
        print(f"64 MiB deflated member, whole: kolvatine {whole * 1e3:.1f} ms; zipfile {theirs * 1e3:.1f} ms, "
              f"ratio {whole / theirs:.2f}; unzip -p {unzip * 1e3:.1f} ms, ratio {whole / unzip:.2f}")
        print(f"the same in {SIZE // PIECE} pieces of 64 KiB: {pieces * 1e3:.1f} ms, "
              f"ratio to one whole read {pieces / whole:.2f}")


def stored_member():
    with tempfile.TemporaryDirectory() as tmp:
        data = os.urandom(SIZE)
        path = os.path.join(tmp, "stored.zip")
        with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as z:
            z.writestr("big.bin", data)
        with zipfile.ZipFile(path) as z:
            info = z.getinfo("big.bin")
        data_at = info.header_offset + 30 + len(info.filename.encode())

        def first_and_later(verb, rounds=9):
            """The best time of the member's first use in a fresh session, and of a later one."""
            first = later = float("inf")
            for _ in range(rounds):
                with kolvatine.Session() as s:
                    fs = s.load_discovery(kolvatine.discover_media(path, writable=False)).partition(0).filesystem()
                    t = time.perf_counter()
                    verb(fs)
                    first = min(first, time.perf_counter() - t)
                    t = time.perf_counter()
                    verb(fs)
                    later = min(later, time.perf_counter() - t)
            return first, later

        def whole(fs):
            assert len(fs.read_file("big.bin")) == SIZE

        def source(fs):
            assert fs.get_file("big.bin").source().size_bytes == SIZE

        def plain_file():
            with open(path, "rb") as f:
                f.seek(data_at)
                assert len(f.read(SIZE)) == SIZE

        def zipfile_whole():
            with zipfile.ZipFile(path) as z:
                assert len(z.read("big.bin")) == SIZE

        with kolvatine.Session() as s:
            assert s.load_discovery(kolvatine.discover_media(path, writable=False)).partition(0).filesystem().read_file(
                "big.bin") == data
        checked, plain = first_and_later(whole)
        opened, reopened = first_and_later(source)
        python = best_of(9, plain_file)
        theirs = best_of(9, zipfile_whole)
        print(f"64 MiB stored member, whole: checked {checked * 1e3:.1f} ms, plainly {plain * 1e3:.1f} ms, "
              f"ratio {checked / plain:.2f}; Python's file read {python * 1e3:.1f} ms, ratio {checked / python:.2f}; "
              f"zipfile {theirs * 1e3:.1f} ms, ratio {checked / theirs:.2f}")
        print(f"the same opened as a file source: first (summed) {opened * 1e3:.1f} ms, "
              f"again {reopened * 1e3:.2f} ms")


if __name__ == "__main__":
    main()
    stored_member()
