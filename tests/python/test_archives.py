"""zip archives through the module: discovered and loaded as read-only media, their namespace
read against unzip and zipfile, their members loaded as images of their own and read against
mtools on the original image."""
import os
import struct
import subprocess
import sys
import textwrap
import zipfile

import pytest

import kolvatine
from conftest import mtype, need, reads_in_child, refusal, run

FLOPPY = "pc-3.5-hd"


def archive_text(verb, name):
    return (f"'{verb}' addresses a space and '{name}' holds an archive medium, whose vantage is a namespace: an "
            "archive records no scheme, has no volume and no sector to address, and its content is reached through "
            "the namespace door of the direct partition it bears")


@pytest.fixture(params=["-0", "-9"], ids=["stored", "deflated"])
def zipped(request, floppy, tmp_path):
    """The mtools floppy and a small tree, zipped by zip itself, stored or deflated."""
    need("zip")
    need("unzip")
    docs = tmp_path / "docs"
    docs.mkdir()
    (docs / "readme.txt").write_bytes(b"read me\n" * 3000)
    (docs / "deep").mkdir()
    (docs / "deep" / "notes.bin").write_bytes(os.urandom(100000))
    path = tmp_path / "disks.zip"
    run("zip", "-q", request.param, "-r", str(path), "fd.img", "docs", cwd=tmp_path)
    return path, floppy


def unzip_p(path, name):
    return run("unzip", "-p", str(path), name).stdout


def test_a_zip_is_discovered_and_loaded_as_a_read_only_archive(zipped):
    path, _ = zipped
    with zipfile.ZipFile(path) as z:
        infos = z.infolist()
    d = kolvatine.discover_media(path, writable=False)
    assert (d.path, d.image_path, d.mode, d.article, d.article_name, d.device_type) == (
        str(path), str(path), "read-only", "virtual", "virtual medium", None)
    assert (d.device_types, d.accepting_devices, d.image_format, d.image_format_name, d.image_size_bytes) == (
        [], [], "zip", "ZIP archive", path.stat().st_size)
    assert repr(d) == f'Discovery(path=Some("{path}"), article="virtual", device_type=None)'
    for verb in ("size", "format"):
        assert refusal(lambda: getattr(d, verb)) == ("unsupported", None, archive_text(verb, path))
    assert d.assurance.evidence == ["read the ZIP archive index whole", f"the archive declares {len(infos)} entries"]
    assert d.assurance.readable == [(0, path.stat().st_size)]
    found = d.identify()
    assert found.evidence == [f"read the ZIP archive index: {len(infos)} entries"]
    assert [(l.kind, l.id, l.name, l.confidence, l.layout) for l in found.layers] == [
        ("archive", "zip", "ZIP archive", 100, None)]

    with kolvatine.Session() as s:
        m = s.load_discovery(d)
        assert (m.article, m.device_type, m.mode) == ("virtual", None, "read-only")
        assert m.identify().evidence == found.evidence
        assert (m.path, m.image_path, m.image_size_bytes) == (str(path), str(path), path.stat().st_size)
        for name, verb in [("size", lambda: m.size), ("format", lambda: m.format), ("inspect", m.inspect),
                           ("commit", m.commit), ("rollback", m.rollback)]:
            assert refusal(verb) == ("unsupported", None, archive_text(name, path))
        assert refusal(lambda: m.read_sector(0, 0, 1))[0] == "unsupported"
        # The raw plane is the archive file's own bytes.
        assert m.read_at(0, 64) == path.read_bytes()[:64]
        receiver = s.add_device("archive")
        receiver.insert(m.id)
        assert (receiver.media_id, m.is_linked) == (m.id, True)
        assert refusal(lambda: s.load_discovery_as(kolvatine.discover_media(path, writable=False), FLOPPY))[:2] == (
            "unsupported", None)
        dev = s.add_device_for(path, writable=False)
        assert (dev.attachment, dev.slot, dev.device_type, dev.medium.article) == ("arc1", "archive", None, "virtual")
        assert dev.medium.partition(0).filesystem().read_file("fd.img") == m.partition(0).filesystem().read_file(
            "fd.img")


def test_the_namespace_reads_every_member_as_unzip_does(zipped):
    path, _ = zipped
    with zipfile.ZipFile(path) as z:
        infos = z.infolist()
    with kolvatine.Session() as s:
        fs = s.load_discovery(kolvatine.discover_media(path, writable=False)).partition(0).filesystem()
        assert (fs.kind, fs.has_namespace, fs.is_addressable, fs.label(), fs.evidence()) == (
            "zip", True, False, None, [])
        assert [(e.name, e.kind) for e in fs.entries()] == [("fd.img", "file"), ("docs", "directory")]
        assert [e.name for e in fs.entries("docs")] == ["readme.txt", "deep"]
        for info in infos:
            entry = fs.stat(info.filename)
            facts = {f.key: f.value for f in entry.declared}
            if info.is_dir():
                assert entry.kind == "directory"
                continue
            assert (entry.kind, entry.size_bytes) == ("file", info.file_size)
            assert facts == {"uncompressed-size": str(info.file_size), "compressed-size": str(info.compress_size)}
            expected = unzip_p(path, info.filename)
            assert fs.read_file(info.filename) == expected
            f = fs.get_file(info.filename)
            pieces = b"".join(f.read_at(o, min(65536, info.file_size - o)) for o in range(0, info.file_size, 65536))
            assert pieces == expected
        # Entry names are looked up, never walked as host paths.
        assert refusal(lambda: fs.read_file("docs/../fd.img")) == (
            "io", None, "path 'docs/../fd.img' may not contain '..'")
        assert refusal(lambda: fs.files("docs/../docs")) == ("io", None, "path 'docs/../docs' may not contain '..'")
        assert fs.stat("docs\\deep/notes.bin").size_bytes == 100000

        assert [(f.name, f.size_bytes) for f in fs.files()] == [
            (i.filename, i.file_size) for i in infos if not i.is_dir()]
        assert [f.name for f in fs.files("/docs/")] == ["docs/readme.txt", "docs/deep/notes.bin"]
        assert refusal(lambda: fs.files("nothing")) == (
            "not-found", None, f"invalid zip archive: 'nothing' names no files in '{path}': there is nothing to gather")


def fat_files(m):
    fat = m.partition(0).filesystem_as("fat")
    return {e.name: fat.read_file(e.name) for e in fat.entries() if e.kind == "file"}


def test_a_member_loads_as_the_image_it_holds(zipped):
    path, image = zipped
    expected = {"HELLO.TXT": mtype(image, "HELLO.TXT")}
    size = image.stat().st_size
    with kolvatine.Session() as s:
        archive = s.load_discovery(kolvatine.discover_media(path, writable=False))
        f = archive.partition(0).filesystem().get_file("fd.img")

        source = f.source()
        assert repr(source) == f'FileSource(name="fd.img", size_bytes={size})'
        del f  # a source stands free of the File that minted it
        m = s.load_media(source, "raw", device=FLOPPY, block_bytes=512)
        assert repr(source) == "FileSource(consumed)"
        consumed = "this file source was consumed by a load; ask again from the namespace that named it"
        assert refusal(lambda: source.name) == ("not-found", None, consumed)
        assert refusal(lambda: s.load_media(source, "raw", device=FLOPPY, block_bytes=512)) == (
            "not-found", None, consumed)
        assert fat_files(m) == expected
        assert m.read_at(0, size) == image.read_bytes()
        assert m.mode == "read-only"
        with zipfile.ZipFile(path) as z:
            info = z.getinfo("fd.img")
        identified = m.identify()
        assert identified.evidence[0] == f"loaded 'fd.img' from zip archive '{path}'"
        outer = identified.layers[0]
        assert (outer.kind, outer.id, outer.layout_kind) == ("archive", "zip", "archive")
        assert (outer.layout.path, outer.layout.entry_name, outer.layout.compressed_size,
                outer.layout.uncompressed_size) == (str(path), "fd.img", info.compress_size, size)

        d = archive.partition(0).filesystem().get_file("fd.img").discover()
        assert (d.path, d.image_path, d.mode, d.size, d.format) == (str(path), "fd.img", "read-only", size, "raw")
        assert d.identify().evidence[0] == f"loaded 'fd.img' from zip archive '{path}'"
        m2 = s.load_discovery_as(d, FLOPPY)
        assert fat_files(m2) == expected

        # Read-only whatever is asked: nothing is written into the archive or its members.
        assert refusal(lambda: m2.write_sector(0, 0, 1, b"\0" * 512))[0] == "read-only"
        assert refusal(lambda: m2.partition(0).filesystem_as("fat").write_file("NEW.TXT", b"x"))[0] == "read-only"
        entry = archive.partition(0).filesystem().get_file("docs/readme.txt")
        assert refusal(lambda: entry.write_at(0, b"x")) == (
            "read-only", "namespace-not-writable", "this release reads the zip namespace and does not write it")
        assert refusal(lambda: archive.partition(0).filesystem().write_file("docs/readme.txt", b"x"))[1] == (
            "namespace-not-writable")
    assert refusal(lambda: kolvatine.discover_media(path, writable=True)) == (
        "read-only", None,
        f"'{path}' is an archive medium, which this release reads and does not write: a write would have to be "
        "encoded back into the archive's own grammar, and no adapter claims that")
    with zipfile.ZipFile(path) as z:
        assert z.testzip() is None


def test_an_archive_loads_from_the_callers_handle(zipped):
    path, image = zipped
    with kolvatine.Session() as s, open(path, "r+b") as handle:
        m = s.load_media(handle, "zip")
        assert m.mode == "read-only"
        fs = m.partition(0).filesystem()
        assert fs.read_file("fd.img") == image.read_bytes()
        # An archive reached through another medium's namespace is not claimed as an archive.
        (source,) = fs.files("docs/deep")
        assert refusal(lambda: s.load_media(source, "zip"))[2] == (
            "this release reads an archive from the caller's own opened file: 'docs/deep/notes.bin' was reached "
            "through another medium's namespace, and a nested archive is not claimed")


def build(path, members):
    with zipfile.ZipFile(path, "w") as z:
        for name, data, method in members:
            z.writestr(name, data, compress_type=method)
    return bytearray(path.read_bytes())


def test_refusals_pass_through_the_module(tmp_path):
    need("zip")
    data = bytes(range(256)) * 64
    (tmp_path / "t.txt").write_bytes(data)
    run("zip", "-q", "-fz", "forced64.zip", "t.txt", cwd=tmp_path)
    run("zip", "-q", "-P", "secret", "encrypted.zip", "t.txt", cwd=tmp_path)
    build(tmp_path / "bzip2.zip", [("t.txt", data, zipfile.ZIP_BZIP2)])
    b = build(tmp_path / "short.zip", [("t.txt", data, zipfile.ZIP_DEFLATED)])
    end = b.rfind(b"PK\x05\x06")
    struct.pack_into("<H", b, end + 10, 2)  # more entries than the directory holds
    (tmp_path / "short.zip").write_bytes(b)
    b = build(tmp_path / "local.zip", [("t.txt", data, zipfile.ZIP_STORED)])
    b[0] = ord("X")
    (tmp_path / "local.zip").write_bytes(b)

    bad, unsupported = "invalid-image", "unsupported"
    cases = [
        ("forced64.zip", None, bad, "malformed central directory"),
        ("short.zip", None, bad, "malformed central directory"),
        ("bzip2.zip", "t.txt", unsupported, "unsupported compression method 12"),
        ("encrypted.zip", "t.txt", unsupported, "'t.txt' is encrypted, and this reader does not decrypt"),
        ("local.zip", "t.txt", bad, "malformed local file header"),
    ]
    with kolvatine.Session() as s:
        for name, member, category, reason in cases:
            if member is None:
                assert refusal(lambda: kolvatine.discover_media(tmp_path / name, writable=False)) == (
                    category, None, f"invalid zip archive: {reason}"), name
                continue
            fs = s.load_discovery(kolvatine.discover_media(tmp_path / name, writable=False)).partition(0).filesystem()
            for verb in (lambda: fs.read_file(member), lambda: fs.get_file(member).read_at(0, 1),
                         lambda: fs.get_file(member).source(), lambda: fs.files()):
                assert refusal(verb) == (category, None, f"invalid zip archive: {reason}"), name


def test_duplicate_names_answer_the_first(tmp_path):
    path = tmp_path / "dup.zip"
    with pytest.warns(UserWarning):
        build(path, [("a.txt", b"first", zipfile.ZIP_DEFLATED), ("a.txt", b"second!", zipfile.ZIP_STORED)])
    with kolvatine.Session() as s:
        fs = s.load_discovery(kolvatine.discover_media(path, writable=False)).partition(0).filesystem()
        assert [(e.name, e.size_bytes) for e in fs.entries()] == [("a.txt", 5)]
        assert fs.read_file("a.txt") == b"first" and fs.stat("a.txt").size_bytes == 5
        assert fs.get_file("a.txt").source().size_bytes == 5
        assert [f.size_bytes for f in fs.files()] == [5, 7]


def test_load_source_shapes_take_file_sources_once(zipped, tmp_path):
    path, _ = zipped
    consumed = "this file source was consumed by a load; ask again from the namespace that named it"
    with kolvatine.Session() as s, open(path, "rb") as handle:
        fs = s.load_discovery(kolvatine.discover_media(path, writable=False)).partition(0).filesystem()
        # A refused declaration touches no source.
        src = fs.get_file("fd.img").source()
        assert refusal(lambda: s.load_media(src, "nonsense"))[0] == "unsupported"
        assert src.name == "fd.img"
        # A load refused after the take leaves the source consumed.
        assert refusal(lambda: s.load_media(src, "imd", device="sector-floppy"))[0] == "invalid-image"
        assert repr(src) == "FileSource(consumed)"

        first, second = fs.files("docs")
        assert refusal(lambda: s.load_media([first, handle], "kryoflux", device="c1541")) == (
            "unsupported", None,
            "a collection is one kind of source throughout, and member 1 is no FileSource like the members before it")
        assert repr(first) == "FileSource(consumed)" and second.name == "docs/deep/notes.bin"
        assert refusal(lambda: s.load_media([handle, second], "kryoflux", device="c1541")) == (
            "unsupported", None, "a collection is one kind of source throughout, and member 1 is a FileSource among "
            "opened files")
        assert second.name == "docs/deep/notes.bin"
        assert refusal(lambda: s.load_media([second, second], "kryoflux", device="c1541")) == (
            "not-found", None, consumed)
        # A single source offered to a format that reads a collection is refused by shape.
        src = fs.get_file("fd.img").source()
        assert refusal(lambda: s.load_media(src, "kryoflux", device="c1541"))[2].endswith(
            "and the load offered the file 'fd.img' from a medium's namespace")


BOMBS = textwrap.dedent("""
    import struct, zlib

    def zeros_stream(mib):
        c = zlib.compressobj(9, zlib.DEFLATED, -15)
        piece = c.compress(bytes(1 << 20)) + c.flush(zlib.Z_FULL_FLUSH)
        return piece * (mib - 1) + c.compress(bytes((1 << 20) - 1)) + c.flush()

    # Four GiB of zeros declared as such, and a stream of four GiB that declares one MiB.
    members = [('zeros.img', zeros_stream(4096), 0xFFFFFFFF), ('overrun.img', zeros_stream(4096), 1 << 20)]
    out, central = bytearray(), bytearray()
    for name, stream, declared in members:
        n = name.encode()
        offset = len(out)
        out += struct.pack('<IHHHHHIIIHH', 0x04034B50, 20, 0, 8, 0, 0, 0, len(stream), declared, len(n), 0) + n
        out += stream
        central += struct.pack('<IHHHHHHIIIHHHHHII', 0x02014B50, 20, 20, 0, 8, 0, 0, 0, len(stream), declared,
                               len(n), 0, 0, 0, 0, 0, offset) + n
    end = struct.pack('<IHHHHIIH', 0x06054B50, 0, 0, 2, 2, len(central), len(out), 0)
    open('bombs.zip', 'wb').write(bytes(out + central + end))
""")

READ_BOMBS = """
with kolvatine.Session() as s:
    fs = s.load_discovery(kolvatine.discover_media('bombs.zip', writable=False)).partition(0).filesystem()
    sizes = [fs.stat('zeros.img').size_bytes, fs.stat('overrun.img').size_bytes]
    answers = [refused(lambda: fs.read_file('zeros.img')), refused(lambda: fs.read_file('overrun.img')),
               refused(lambda: fs.get_file('overrun.img').read_at(0, 4096)),
               refused(lambda: fs.get_file('overrun.img').source())]
json.dump({'sizes': sizes, 'answers': answers, 'peak': peak()}, sys.stdout)
"""


def test_zip_bombs_are_refused_within_bounds(tmp_path):
    subprocess.run([sys.executable, "-c", BOMBS], cwd=tmp_path, check=True)
    got = reads_in_child(tmp_path, READ_BOMBS)
    assert got["sizes"] == [0xFFFFFFFF, 1 << 20]
    inflate = ["invalid-image", "invalid zip archive: failed to inflate 'overrun.img'"]
    assert got["answers"] == [
        ["unsupported", "invalid zip archive: 'zeros.img' holds 4294967295 bytes and copying an entry whole is "
         "bounded to 67108864; read it in parts, or load it into a device of its own"],
        inflate, inflate, inflate]
    assert got["peak"] < 64 << 20
