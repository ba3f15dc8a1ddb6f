"""The memory the first commit into a qcow2 or VDI image takes, through the module as a caller
writes: one 512-byte write into the disk, then `commit`, before which the image's cluster or
block map is checked to give every host cluster (data block) to one thing alone. Each image is
written in a process of its own; the figure is how far the commit raised the process's resident
peak above what it held before (VmHWM after the commit, reset to VmRSS just before it through
/proc/self/clear_refs). That rise holds more than the check: the commit's capture caches what
it reads (the tables the check walks among it) up to the medium's cache bound, and a qcow2
commit keeps a copy of the L1 table; so each image is also written under a cache of one 64 KiB
extent, where what remains is the check and the L1 copy. Beside it, the peak of `qemu-img check`
over the same image, qemu's own walk of the same tables. Run by hand after building:

    PYTHONPATH=build/test python3 bench/ownership_bench.py

Images, all made by qemu-img (and qemu-io) in a temporary directory beside this checkout:
- "qcow2 2 EiB": the largest virtual size qcow2 allows (2^61 bytes, in 2 MiB clusters), three
  clusters written far apart;
- "qcow2 2 PiB": the largest at the default 64 KiB clusters, three clusters written;
- "qcow2 64 GiB prealloc": 64 GiB in 4 KiB clusters with every cluster mapped
  (preallocation=metadata): 16 M claims in a sparse file;
- "qcow2 2 PiB, one L2 table under 1024 L1 entries": the 2 PiB image with its first 1024 L1
  entries pointed at one L2 table whose 8192 entries all name one cluster (a damaged map; the
  commit is refused);
- "vdi 15 TiB static": a fixed VDI of 15 TiB in 1 MiB blocks (a sparse file), every block
  mapped.
"""
import json
import os
import struct
import subprocess
import sys
import tempfile

CHILD = r"""
import json, sys, time
import kolvatine

def status(key):
    for line in open("/proc/self/status"):
        if line.startswith(key):
            return int(line.split()[1]) * 1024

with kolvatine.Session() as s:
    cache = {} if sys.argv[3] == "default" else {"cache_bytes": int(sys.argv[3])}
    m = s.load_discovery_as(kolvatine.discover_media(sys.argv[1], writable=True), "mbr-block-hd", **cache)
    m.partition(0).volume().write_at(int(sys.argv[2]), b"\x5a" * 512)
    held = status("VmRSS:")
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    t = time.perf_counter()
    try:
        m.commit()
        outcome = "committed"
    except kolvatine.Error as e:
        m.rollback()
        outcome = f"refused: {e}"
    elapsed = time.perf_counter() - t
    peak = status("VmHWM:")
print(json.dumps({"held": held, "rise": peak - held, "seconds": elapsed, "outcome": outcome}))
"""

MIB = 1 << 20


def qemu(*args):
    subprocess.run(args, check=True, capture_output=True)


def qemu_check_peak(path):
    """qemu-img check's own peak resident memory, in bytes (its exit code says only what it found)."""
    probe = ("import resource, subprocess, sys\n"
             "subprocess.run(['qemu-img', 'check', sys.argv[1]], capture_output=True)\n"
             "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)\n")
    out = subprocess.run([sys.executable, "-c", probe, path], check=True, capture_output=True, text=True)
    return int(out.stdout) * 1024


def ours(path, offset, cache):
    out = subprocess.run([sys.executable, "-c", CHILD, path, str(offset), cache], check=True, capture_output=True,
                         text=True, env=os.environ)
    return json.loads(out.stdout)


def largest_2eib(where):
    path = os.path.join(where, "2eib.qcow2")
    size = 1 << 61
    qemu("qemu-img", "create", "-q", "-f", "qcow2", "-o", "cluster_size=2M", path, str(size))
    qemu("qemu-io", "-f", "qcow2", "-c", "write -P 1 0 64k", "-c", f"write -P 2 {size // 2} 64k",
         "-c", f"write -P 3 {size - 65536} 64k", path)
    return path, 4096


def largest_2pib(where, name="2pib.qcow2"):
    path = os.path.join(where, name)
    size = (1 << 51) - (1 << 40)  # qemu-img refuses 2^51 itself at 64 KiB clusters
    qemu("qemu-img", "create", "-q", "-f", "qcow2", path, str(size))
    qemu("qemu-io", "-f", "qcow2", "-c", "write -P 1 0 64k", "-c", f"write -P 2 {size // 2} 64k",
         "-c", f"write -P 3 {size - 65536} 64k", path)
    return path, 4096


def preallocated(where):
    path = os.path.join(where, "prealloc.qcow2")
    qemu("qemu-img", "create", "-q", "-f", "qcow2", "-o", "cluster_size=4096,preallocation=metadata", path, "64G")
    return path, 4096


def one_table_many_entries(where):
    path, offset = largest_2pib(where, "shared-l2.qcow2")
    with open(path, "r+b") as f:
        head = f.read(72)
        l1_offset, = struct.unpack_from(">Q", head, 40)
        f.seek(l1_offset)
        l1_entry, = struct.unpack(">Q", f.read(8))
        l2 = l1_entry & 0x00FFFFFFFFFFFE00
        f.seek(l2)
        data, = struct.unpack(">Q", f.read(8))
        f.seek(l2)
        f.write(struct.pack(">Q", data) * 8192)
        f.seek(l1_offset)
        f.write(struct.pack(">Q", l1_entry) * 1024)
    return path, offset


def static_vdi(where):
    path = os.path.join(where, "static.vdi")
    qemu("qemu-img", "create", "-q", "-f", "vdi", "-o", "static=on", path, "15T")
    return path, 4096


def main():
    import kolvatine
    print(f"module: {kolvatine.__file__}")
    images = [("qcow2 2 EiB", largest_2eib), ("qcow2 2 PiB", largest_2pib), ("qcow2 64 GiB prealloc", preallocated),
              ("qcow2 2 PiB, one L2 table under 1024 L1 entries", one_table_many_entries),
              ("vdi 15 TiB static", static_vdi)]
    with tempfile.TemporaryDirectory(dir=os.getcwd()) as where:
        for name, make in images:
            path, offset = make(where)
            print(f"{name}: file {os.path.getsize(path) / MIB:.0f} MiB ({os.stat(path).st_blocks * 512 / MIB:.0f} MiB "
                  f"on disk); qemu-img check peaks at {qemu_check_peak(path) / MIB:.1f} MiB")
            for cache in ("default", str(65536)):
                run = ours(path, offset, cache)
                print(f"  cache {cache}: {run['held'] / MIB:.1f} MiB held before the commit, which raised the peak by "
                      f"{run['rise'] / MIB:.1f} MiB in {run['seconds']:.2f} s ({run['outcome'][:60]})")
            os.remove(path)


if __name__ == "__main__":
    main()
