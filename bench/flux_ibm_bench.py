"""A MAME floppy image of a full 1.44 MB disk: load, climb to the IBM sectors and read every
sector through the module, against `floptool flopconvert mfi pc` of the same file, in one run.
Run by hand after building:

    PYTHONPATH=build/test python3 bench/flux_ibm_bench.py
"""
import os
import subprocess
import tempfile
import time

import kolvatine
from medium_bench import floptool_convert


def main():
    with tempfile.TemporaryDirectory() as tmp:
        img = os.path.join(tmp, "fd.img")
        with open(img, "wb") as f:
            f.write(os.urandom(1474560))
        mfi = os.path.join(tmp, "fd.mfi")
        subprocess.run(["floptool", "flopconvert", "pc", "mfi", img, mfi], check=True, capture_output=True)
        coords = [(c, h, r) for c in range(80) for h in range(2) for r in range(1, 19)]
        expected = open(img, "rb").read()

        def ours():
            with kolvatine.Session() as s, open(mfi, "rb") as f:
                sectors = s.load_media(f, "mfi", device="pc-3.5-hd").bytestream().recognize_ibm_sectors()
                got = b"".join(sectors.read_sector(c, h, r) for c, h, r in coords)
            assert got == expected

        def floptool():
            floptool_convert("mfi", "pc", mfi, os.path.join(tmp, "back.img"))

        floptool()
        assert open(os.path.join(tmp, "back.img"), "rb").read() == expected
        # On a shared machine the two are timed in turn, round after round, so that a burst of load
        # falls on both; the ranges and the best of each are printed.
        mine, theirs = [], []
        for _ in range(5):
            for fn, into in ((ours, mine), (floptool, theirs)):
                t = time.perf_counter()
                fn()
                into.append(time.perf_counter() - t)
        a, b = min(mine), min(theirs)
        print(f"1.44 MB MFI, load + 2880 read_sector: {a * 1e3:.1f}..{max(mine) * 1e3:.1f} ms; "
              f"floptool flopconvert mfi pc {b * 1e3:.1f}..{max(theirs) * 1e3:.1f} ms; best over best {a / b:.2f}")


if __name__ == "__main__":
    main()
