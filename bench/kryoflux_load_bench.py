"""Loading an 84-position KryoFlux stream set of a whole 1541 disk through the module, as a
caller does: `load_media` over the list of open members, then the 1541 sectors climbed from the
medium. Each load runs in a process of its own so its peak resident memory is its own; the
goal is under 10 s and under 1 GiB for a set of about 100 MB. No tool here reads KryoFlux
streams, so there is no peer to run beside it. Run by hand after building (the sets are made
by the test-side synthesiser that the test build puts beside the module):

    PYTHONPATH=build/dev python3 bench/kryoflux_load_bench.py [REPEATS]

Sets: "half" reads every half-step (the track below it again), "sparse" leaves the half-steps
and the positions past track 35 unformatted; each at 5 revolutions a member and at as many as
make about 100 MB.
"""
import json
import os
import subprocess
import sys
import tempfile

import kolvatine

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from flux_c1541_bench import bench_d64  # noqa: E402

CHILD = r"""
import json, os, resource, sys, time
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
print(json.dumps({"load": loaded, "total": time.perf_counter() - t, "outcome": outcome,
                  "peak_kib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss}))
"""


def measure(directory):
    """One load in a process of its own: its times, outcome and its own peak resident memory."""
    out = subprocess.run([sys.executable, "-c", CHILD, directory], check=True, capture_output=True, text=True,
                         env=os.environ)
    return json.loads(out.stdout)


def spread(values, unit, digits):
    low, high = min(values), max(values)
    return f"{low:.{digits}f} {unit}" if len(values) == 1 else f"{low:.{digits}f}-{high:.{digits}f} {unit}"


def main():
    # Each set is loaded this many times, alternately with the others; a shared machine is noisy,
    # so the range is reported.
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 1
    tool = os.path.join(os.path.dirname(kolvatine.__file__), "kolvatine_kryoflux_of_d64")
    with tempfile.TemporaryDirectory() as tmp:
        d64 = bench_d64(tmp)
        idle = json.loads(subprocess.run(
            [sys.executable, "-c", "import json, resource, kolvatine; "
             "print(json.dumps(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss))"],
            check=True, capture_output=True, text=True).stdout)
        print(f"an interpreter that imports the module peaks at {idle / 1024:.0f} MiB")
        sets = []
        for revolutions in (5, 40):
            for mode in ("sparse", "half"):
                where = os.path.join(tmp, f"{mode}{revolutions}")
                os.mkdir(where)
                subprocess.run([tool, d64, where, "disk", mode, str(revolutions)], check=True)
                size = sum(os.path.getsize(os.path.join(where, n)) for n in os.listdir(where))
                sets.append({"mode": mode, "revolutions": revolutions, "where": where, "size": size, "runs": []})
        for _ in range(repeats):
            for entry in sets:
                entry["runs"].append(measure(entry["where"]))
        for entry in sets:
            runs = entry["runs"]
            print(f"{entry['mode']:6} set, 84 members x {entry['revolutions']} revolutions, {entry['size'] / 1e6:.1f} MB: "
                  f"load {spread([r['load'] for r in runs], 's', 2)}, with sector recognition "
                  f"{spread([r['total'] for r in runs], 's', 2)}; peak resident "
                  f"{spread([r['peak_kib'] / 1024 for r in runs], 'MiB', 0)}; {runs[0]['outcome']}")
        print("the issue's sets, the half-step set at 5 revolutions and at about 100 MB (goal: under 10 s and under "
              "1024 MiB):")
        for entry in sets:
            if entry["mode"] != "half":
                continue
            runs = entry["runs"]
            load = min(r["load"] for r in runs)
            peak = max(r["peak_kib"] for r in runs) / 1024
            verdict = "meets" if load < 10 and peak < 1024 else "misses"
            print(f"  {entry['size'] / 1e6:6.1f} MB: load {spread([r['load'] for r in runs], 's', 2)}, peak "
                  f"{peak:.0f} MiB: {verdict} the goal")


if __name__ == "__main__":
    main()
