"""Extracting a 64 MiB LZMA2 member of a 7z archive through the module, against `7zz e -so` on
the same archive and Python's lzma on the same packed stream. Run by hand after building:

    PYTHONPATH=build/dev python3 bench/sevenzip_bench.py
"""
import lzma
import os
import struct
import subprocess
import tempfile

import kolvatine
from medium_bench import best_of

SIZE = 64 << 20


def member_bytes():
    """Text that compresses as a disk's files do, broken by runs of random bytes."""
    text = b"".join(b"%06d: the quick brown fox jumps over the lazy dog %d\n" % (i, i * 7919 % 10007)
                    for i in range(200000))
    out = bytearray()
    while len(out) < SIZE:
        out += text[: 3 << 20] + os.urandom(256 << 10)
    return bytes(out[:SIZE])


def packed_stream(path):
    """The one folder's packed stream and its LZMA2 dictionary property, read from the plain
    header that -mhc=off leaves: the packed stream starts right after the signature header,
    and the coder record 21 21 01 pp (LZMA2, one property byte) is the only one."""
    data = open(path, "rb").read()
    header_at = 32 + struct.unpack_from("<Q", data, 12)[0]
    header = data[header_at:]
    prop = header[header.index(b"\x21\x21\x01") + 3]
    return data[32:header_at], prop


def main():
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "member.img")
        with open(src, "wb") as f:
            f.write(member_bytes())
        archive = os.path.join(tmp, "bench.7z")
        subprocess.run(["7zz", "a", "-t7z", "-m0=lzma2", "-mx=5", "-mhc=off", "-mmt=off", archive, src],
                       check=True, stdout=subprocess.DEVNULL)
        expected = open(src, "rb").read()

        def ours():
            # A fresh session each time: nothing decoded by an earlier run is kept.
            with kolvatine.Session() as s:
                fs = s.load_discovery(kolvatine.discover_media(archive, writable=False)).partition(0).filesystem()
                got = fs.get_file("member.img").read_at(0, SIZE)
            assert got == expected

        def ours_whole():
            # The same member as one whole read of the file, placed into the bytes it answers.
            with kolvatine.Session() as s:
                fs = s.load_discovery(kolvatine.discover_media(archive, writable=False)).partition(0).filesystem()
                got = fs.read_file("member.img")
            assert got == expected

        def ours_decode():
            # The first byte costs the decode of the whole member into its spool; the rest of
            # `ours` is the copy of 64 MiB out of the spool into a bytes object.
            with kolvatine.Session() as s:
                fs = s.load_discovery(kolvatine.discover_media(archive, writable=False)).partition(0).filesystem()
                fs.get_file("member.img").read_at(0, 1)

        def seven_zip():
            got = subprocess.run(["7zz", "e", "-so", archive, "member.img"], check=True,
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
            assert len(got) == SIZE

        stream, prop = packed_stream(archive)
        dict_size = (2 | (prop & 1)) << (prop // 2 + 11)
        filters = [{"id": lzma.FILTER_LZMA2, "dict_size": dict_size}]

        def python_lzma():
            assert lzma.LZMADecompressor(lzma.FORMAT_RAW, filters=filters).decompress(stream) == expected

        t_ours = best_of(3, ours)
        t_whole = best_of(3, ours_whole)
        t_decode = best_of(3, ours_decode)
        t_7zz = best_of(3, seven_zip)
        t_lzma = best_of(3, python_lzma)
        mib = SIZE / (1 << 20)
        print(f"64 MiB LZMA2 member ({len(stream) / (1 << 20):.1f} MiB packed):")
        print(f"  kolvatine  {t_ours:.3f} s  {mib / t_ours:6.1f} MiB/s")
        print(f"  kolvatine read_file  {t_whole:.3f} s  ratio to 7zz {t_whole / t_7zz:.2f}, to py lzma {t_whole / t_lzma:.2f}")
        print(f"  of which decode and spool {t_decode:.3f} s  ratio to 7zz {t_decode / t_7zz:.2f}")
        print(f"  7zz e -so  {t_7zz:.3f} s  {mib / t_7zz:6.1f} MiB/s  ratio ours/7zz {t_ours / t_7zz:.2f}")
        print(f"  py lzma    {t_lzma:.3f} s  {mib / t_lzma:6.1f} MiB/s  ratio ours/lzma {t_ours / t_lzma:.2f}")


if __name__ == "__main__":
    main()
