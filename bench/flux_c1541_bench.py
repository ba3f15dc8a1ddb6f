"""A full 1541 disk as a P64: load, climb to the 1541 sectors and read all 683 blocks through the
module. No tool here reads P64, so the peer is the nearest one that decodes the same disk's GCR:
`floptool flopconvert g64 d64` of a g64 floptool made from the same d64, in one run. The goal
for ours is under 0.5 s. Run by hand after building (the P64 is recorded by the test-side
writer that the test build puts beside the module):

    PYTHONPATH=build/test python3 bench/flux_c1541_bench.py
"""
import os
import subprocess
import sys
import tempfile

import kolvatine

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from medium_bench import best_of, floptool_convert  # noqa: E402


def sectors_on(track):
    return 21 if track <= 17 else 19 if track <= 24 else 18 if track <= 30 else 17


def bench_d64(tmp):
    """A d64 by cc1541 holding one file of 160000 random bytes, in `tmp`; answers its path."""
    payload = os.path.join(tmp, "big.bin")
    with open(payload, "wb") as f:
        f.write(os.urandom(160000))
    d64 = os.path.join(tmp, "disk.d64")
    subprocess.run(["cc1541", "-q", "-n", "BENCH", "-i", "ab 2a", "-f", "BIG", "-w", payload, d64], check=True,
                   capture_output=True)
    return d64


def main():
    tool = os.path.join(os.path.dirname(kolvatine.__file__), "kolvatine_p64_of_d64")
    with tempfile.TemporaryDirectory() as tmp:
        d64 = bench_d64(tmp)
        p64 = os.path.join(tmp, "disk.p64")
        subprocess.run([tool, d64, p64], check=True)
        g64 = os.path.join(tmp, "disk.g64")
        subprocess.run(["floptool", "flopconvert", "d64", "g64", d64, g64], check=True, capture_output=True)
        expected = open(d64, "rb").read()
        addresses = [(t, s) for t in range(1, 36) for s in range(sectors_on(t))]

        def ours():
            with kolvatine.Session() as s, open(p64, "rb") as f:
                sectors = s.load_media(f, "p64", device="c1541").bytestream().recognize_sectors()
                got = b"".join(sectors.read_sector(t, s) for t, s in addresses)
            assert got == expected

        def floptool():
            floptool_convert("g64", "d64", g64, os.path.join(tmp, "back.d64"))

        floptool()
        assert open(os.path.join(tmp, "back.d64"), "rb").read() == expected
        a = best_of(3, ours)
        b = best_of(3, floptool)
        print(f"1541 disk, P64 load + 683 read_sector: {a * 1e3:.1f} ms (goal 500 ms); "
              f"floptool flopconvert g64 d64 {b * 1e3:.1f} ms; ratio {a / b:.2f}")


if __name__ == "__main__":
    main()
