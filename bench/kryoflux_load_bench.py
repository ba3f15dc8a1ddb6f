"""Loading an 84-position KryoFlux stream set of a whole 1541 disk through the module, as a
caller does: `load_media` over the list of open members, then the 1541 sectors climbed from the
medium. Each load runs in a process of its own so its peak resident memory is its own; the
goal is under 10 s and under 1 GiB for a set of about 100 MB. No tool here reads KryoFlux
streams, so there is no peer to run beside it. Run by hand after building (the sets are made
by the test-side synthesiser that the test build puts beside the module):

    PYTHONPATH=build/dev python3 bench/kryoflux_load_bench.py

Sets: "half" reads every half-step (the track below it again), "sparse" leaves the half-steps
and the positions past track 35 unformatted; each at 5 revolutions a member and at as many as
make about 100 MB.
"""
import json
import os
import resource
import subprocess
import sys
import tempfile

import kolvatine

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from flux_c1541_bench import bench_d64  # noqa: E402

CHILD = r"""
import json, os, sys, time
import kolvatine
paths = sorted(os.path.join(sys.argv[1], n) for n in os.listdir(sys.argv[1]))
t = time.perf_counter()
outcome = "loaded"
try:
    with kolvatine.Session() as s:
        handles = [open(p, "rb") for p in paths]
        m = s.load_media(handles, "kryoflux", device="c1541")
        for h in handles:
            h.close()
        loaded = time.perf_counter() - t
        sectors = m.bytestream().recognize_sectors()
        outcome = f"loaded; {sectors.claim_count} sector claims on {sectors.location_count} locations"
except kolvatine.Error as e:
    loaded = time.perf_counter() - t
    outcome = f"refused: {e}"
print(json.dumps({"load": loaded, "total": time.perf_counter() - t, "outcome": outcome}))
"""


def measure(directory):
    before = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    out = subprocess.run([sys.executable, "-c", CHILD, directory], check=True, capture_output=True, text=True,
                         env=os.environ)
    peak_kib = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    result = json.loads(out.stdout)
    # ru_maxrss of the children is the largest of any child so far: measure the largest set last.
    return result, max(peak_kib, before)


def main():
    tool = os.path.join(os.path.dirname(kolvatine.__file__), "kolvatine_kryoflux_of_d64")
    with tempfile.TemporaryDirectory() as tmp:
        d64 = bench_d64(tmp)
        subprocess.run([sys.executable, "-c", "import kolvatine"], check=True)
        idle_kib = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
        print(f"an interpreter that imports the module peaks at {idle_kib / 1024:.0f} MiB")
        for revolutions in (5, 40):
            for mode in ("sparse", "half"):
                where = os.path.join(tmp, f"{mode}{revolutions}")
                os.mkdir(where)
                subprocess.run([tool, d64, where, "disk", mode, str(revolutions)], check=True)
                size = sum(os.path.getsize(os.path.join(where, n)) for n in os.listdir(where))
                result, peak_kib = measure(where)
                print(f"{mode:6} set, 84 members x {revolutions} revolutions, {size / 1e6:.1f} MB: "
                      f"load {result['load']:.2f} s, with sector recognition {result['total']:.2f} s "
                      f"(goal 10 s); peak resident {peak_kib / 1024:.0f} MiB so far (goal 1024); {result['outcome']}")
                subprocess.run(["rm", "-rf", where], check=True)


if __name__ == "__main__":
    main()
