"""A 64 MiB deflated zip member read through the module, against Python's zipfile and `unzip -p`
on the same archive; then the same member read in 64 KiB pieces against one whole read. Every
kolvatine run loads the archive afresh, so each one decodes the member. Run by hand after
building:

    PYTHONPATH=build/dev python3 bench/archive_bench.py
"""
import os
import subprocess
import tempfile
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


if __name__ == "__main__":
    main()
