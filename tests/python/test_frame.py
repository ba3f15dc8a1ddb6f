import importlib
import io
import os
import pathlib
import subprocess
import sys

import pytest

import kolvatine

probe = pytest.importorskip("kolvatine_probe")

CATEGORIES = ["locked", "invalid-image", "unsupported", "read-only", "not-found",
              "not-directory", "is-directory", "no-space", "unavailable", "io"]


def test_module_constants_and_error_class():
    assert kolvatine.__all__[:3] == ["__version__", "DEFAULT_CACHE_BYTES", "Error"]
    assert all(hasattr(kolvatine, name) for name in kolvatine.__all__)
    assert len(set(kolvatine.__all__)) == len(kolvatine.__all__)
    assert kolvatine.DEFAULT_CACHE_BYTES == 134217728 and type(kolvatine.DEFAULT_CACHE_BYTES) is int
    assert isinstance(kolvatine.__version__, str)
    assert issubclass(kolvatine.Error, Exception)
    assert kolvatine.Error.__module__ == "kolvatine" and kolvatine.Error.__name__ == "Error"
    assert len(kolvatine.Error.__doc__.encode()) == 323
    assert "`category` says how to behave and is always set" in kolvatine.Error.__doc__
    # An Error made by Python code carries neither attribute.
    e = kolvatine.Error("x")
    assert not hasattr(e, "category") and not hasattr(e, "rule")


def test_import_reads_no_environment_and_falls_back_without_metadata(tmp_path):
    # Run in a fresh interpreter with the environment mapping instrumented: importing the
    # module must not consult it. Without installed metadata the version is the fallback.
    script = (
        "import os, sys, importlib.metadata as md\n"
        "reads = []\n"
        "class Env(type(os.environ)):\n"
        "    def __getitem__(self, k):\n"
        "        reads.append(k); return super().__getitem__(k)\n"
        "def missing(name): raise md.PackageNotFoundError(name)\n"
        "md.version = missing\n"
        "os.environ.__class__ = Env\n"
        "import kolvatine\n"
        "print(kolvatine.__version__)\n"
        "print(reads)\n"
    )
    env = dict(os.environ)
    out = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, check=True)
    version, reads = out.stdout.splitlines()
    assert version == "0.1.0-alpha.1"
    assert reads == "[]"


def test_reimport_keeps_the_same_classes():
    error = kolvatine.Error
    loss = kolvatine.DeclaredLoss
    del sys.modules["kolvatine"]
    again = importlib.import_module("kolvatine")
    assert again.Error is error and again.DeclaredLoss is loss


def test_module_made_again_keeps_its_classes_in_its_own_state():
    # Once every object of the first instance is gone, an import makes classes of its own that
    # work; a subinterpreter makes its own beside the main interpreter's.
    script = (
        "import gc, sys, importlib, _xxsubinterpreters as sub\n"
        "import kolvatine\n"
        "first = id(kolvatine.Error)\n"
        "del sys.modules['kolvatine'], kolvatine\n"
        "gc.collect()\n"
        "again = importlib.import_module('kolvatine')\n"
        "try:\n"
        "    again.discover_media('/nonexistent/kolvatine', writable=False)\n"
        "except again.Error as e:\n"
        "    print(e.category, id(again.Error) != first)\n"
        "i = sub.create()\n"
        "sub.run_string(i, 'import kolvatine\\n"
        "try:\\n    kolvatine.discover_media(\"/nonexistent/kolvatine\", writable=False)\\n"
        "except kolvatine.Error as e:\\n    print(e.category, type(e).__module__)\\n')\n"
        "sub.destroy(i)\n"
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    assert out.stdout.splitlines() == ["io True", "io kolvatine"]


@pytest.mark.parametrize("variant,category,rule,name,reason,message", [
    (1, 4, None, "", "this medium was released", "this medium was released"),
    (2, 1, None, "qcow2", "bad  header", "invalid qcow2 disk image: bad  header"),
    (0, 2, None, "zip", "no end record", "invalid zip archive: no end record"),
    (1, 8, "source-truncated", "", "cut short", "cut short"),
])
def test_core_errors_become_the_error_exception(variant, category, rule, name, reason, message):
    with pytest.raises(kolvatine.Error) as info:
        probe.raise_core(variant, category, rule, name, reason)
    e = info.value
    assert str(e) == message and e.args == (message,)
    assert e.category == CATEGORIES[category]
    assert e.rule == rule


def test_every_category_spelling():
    seen = []
    for index in range(10):
        with pytest.raises(kolvatine.Error) as info:
            probe.raise_core(1, index, None, "", "r")
        seen.append(info.value.category)
    assert seen == CATEGORIES


U64_MAX = 2**64 - 1


@pytest.mark.parametrize("fn,value,expected", [
    (probe.u64, 0, 0), (probe.u64, U64_MAX, U64_MAX), (probe.u64, True, 1), (probe.u64, False, 0),
    (probe.u32, 2**32 - 1, 2**32 - 1),
    (probe.str, "tëxt", "tëxt"), (probe.bool, True, True), (probe.bool, False, False),
    (probe.path, "a/b", "a/b"), (probe.path, pathlib.PurePosixPath("/x/y"), "/x/y"),
    (probe.bytes, b"\x00\xff", b"\x00\xff"),
])
def test_conversions_accept(fn, value, expected):
    assert fn(value) == expected


class NotAnIndex:
    pass


@pytest.mark.parametrize("fn,value,exc,text", [
    (probe.u64, -1, OverflowError, None),
    (probe.u64, 2**64, OverflowError, None),
    (probe.u64, 1.0, TypeError, None),
    (probe.u64, "0", TypeError, None),
    (probe.u64, None, TypeError, None),
    (probe.u32, 2**32, OverflowError, "out of range integral type conversion attempted"),
    (probe.u32, -1, OverflowError, None),
    (probe.str, b"x", TypeError, None),
    (probe.str, 3, TypeError, None),
    (probe.bool, 1, TypeError, None),
    (probe.bool, None, TypeError, None),
    (probe.path, b"/tmp", TypeError, None),
    (probe.path, pathlib.Path("/tmp").__class__, TypeError, None),
    (probe.path, NotAnIndex(), TypeError, None),
    (probe.bytes, bytearray(b"x"), TypeError, None),
    (probe.bytes, memoryview(b"x"), TypeError, None),
    (probe.bytes, "x", TypeError, None),
])
def test_conversions_refuse_with_a_note(fn, value, exc, text):
    with pytest.raises(exc) as info:
        fn(value)
    assert type(info.value) is exc
    if text is not None:
        assert str(info.value) == text
    assert info.value.__notes__ == ["while processing 'value'"]


def test_argument_extraction_wording():
    with pytest.raises(TypeError, match=r"missing required argument 'value'"):
        probe.u64()
    with pytest.raises(TypeError, match=r"takes 1 positional arguments but 2 were given"):
        probe.u64(1, 2)
    with pytest.raises(TypeError, match=r"unexpected keyword argument 'other'"):
        probe.u64(other=1)
    with pytest.raises(TypeError, match=r"multiple values for argument 'value'"):
        probe.u64(1, value=2)
    assert probe.u64(value=7) == 7


def test_source_handles(tmp_path):
    target = tmp_path / "f.bin"
    target.write_bytes(b"abc")
    st = target.stat()
    with open(target, "rb") as f:
        assert probe.source(f) == (st.st_dev, st.st_ino)
        assert probe.source(f.fileno()) == (st.st_dev, st.st_ino)
    for bad in (io.BytesIO(b"x"), str(target), NotAnIndex()):
        with pytest.raises(kolvatine.Error) as info:
            probe.source(bad)
        assert str(info.value) == "the source must be an open file or a file descriptor"
        assert info.value.category == "io" and info.value.rule is None
    closed = open(target, "rb")
    closed.close()
    with pytest.raises(ValueError):  # a closed file's fileno() raises; that is not swallowed as a descriptor
        closed.fileno()
    with pytest.raises(kolvatine.Error, match="the source must be an open file or a file descriptor"):
        probe.source(closed)
    r, w = os.pipe()
    os.close(r)
    os.close(w)
    with pytest.raises(kolvatine.Error) as info:
        probe.source(r)
    assert str(info.value) == "the source is not an open file" and info.value.category == "io"


def test_fault_barrier():
    with pytest.raises(BaseException) as info:
        probe.fault(False)
    assert not isinstance(info.value, Exception) and "probe fault" in str(info.value)
    with pytest.raises(MemoryError):
        probe.fault(True)
    assert probe.u64(5) == 5  # later calls work


def test_declared_loss_records():
    losses = probe.declared_losses([("b", "first", 1), ("a\"q", "d", 2), ("b", "second", 3)])
    # The probe carries its own copy of the record class; the module's is checked below.
    assert [type(l).__name__ for l in losses] == ["DeclaredLoss"] * 2
    assert type(losses[0]).__module__ == "kolvatine"
    assert [(l.code, l.detail, l.count) for l in losses] == [("a\"q", "d", 2), ("b", "first", 4)]
    assert repr(losses[0]) == 'DeclaredLoss(code="a\\"q", count=2)' == str(losses[0])
    assert kolvatine.DeclaredLoss.__doc__ == "One thing the destination will not carry, in the source's own terms."
    assert kolvatine.DeclaredLoss.code.__doc__ == "The profile's stable spelling for this kind of loss."
    with pytest.raises(TypeError):
        kolvatine.DeclaredLoss()
    with pytest.raises(TypeError):
        type("X", (kolvatine.DeclaredLoss,), {})
    with pytest.raises(AttributeError):
        losses[0].code = "x"
    with pytest.raises(AttributeError):
        losses[0].other = 1


def test_access_flag_refuses_reentrant_conflicts():
    h = probe.Holder()
    assert h.shared(None) == 1
    # Shared inside shared is fine; exclusive inside anything, or anything inside exclusive, is not.
    assert h.shared(lambda s: s.shared(None)) == 3
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        h.shared(lambda s: s.exclusive(None))
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        h.exclusive(lambda s: s.shared(None))
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        h.exclusive(lambda s: s.exclusive(None))
    # The flag is released after each refusal.
    assert h.exclusive(None) == 7


# Every name the module publishes, in the order it publishes them once every class exists.
FULL_ORDER = [
    "__version__", "DEFAULT_CACHE_BYTES", "Error",
    "Bitstream", "Bytestream", "LocationBytes", "BitstreamReport", "BitstreamLocation", "BytestreamReport",
    "BytestreamLocation", "C1541Sectors", "SectorReport", "SectorLocation", "SectorClaim", "IbmSectors",
    "IbmSectorClaim", "IbmSectorReport", "IbmGeometry", "ContestedAddress", "FluxImage", "FluxImageReport",
    "FluxHole", "FluxOrbit", "FluxWriteReport", "D64Report", "D64Block", "G64Report", "G64HalfTrack", "P64Report",
    "P64HalfTrack", "DeclaredLoss", "Identification", "Layer", "SizeInformation", "ArchiveLayout", "ImageLayout",
    "DiskLayout", "TrackSectorLayout", "FilesystemLayout", "Discovery", "Session", "StorageDevice", "Medium",
    "Partition", "DeviceSlot", "Assurance", "Geometry", "GeometryReading", "DiskReport", "DeviceInfo", "RawReport",
    "PartitionSchemaInfo", "RegionInfo", "VolumeInfo", "FilesystemInfo", "VolumeLabel", "LabelReading", "Entry",
    "EntryFact", "StorageSpace", "File", "FileSource",
    "assurance_conditions", "device_slots", "discover_media", "formats", "geometry_sources", "new_media_kinds",
    "recordings", "partition_schemes", "partition_types",
]


def test_published_names_keep_the_full_order():
    assert len(FULL_ORDER) == 71
    published = kolvatine.__all__
    assert published == [name for name in FULL_ORDER if name in published]
    # Every class published is a heap type named after the module.
    for name in published[3:]:
        obj = getattr(kolvatine, name)
        if isinstance(obj, type):
            assert obj.__module__ == "kolvatine" and obj.__qualname__ == name
