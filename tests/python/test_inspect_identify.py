"""Medium.inspect(), Medium.identify() and Discovery.identify() through the module: the records'
getters, lookups by identity and text forms, over media that mtools, sfdisk and mkfs.fat made."""
import json
import re

import pytest

import kolvatine
from conftest import need, run

REGION, VOLUME, FILESYSTEM = 1 << 56, 2 << 56, 3 << 56


def load(session, path, device, writable=False):
    return session.load_discovery_as(kolvatine.discover_media(path, writable=writable), device)


def fsck_facts(path):
    """fsck.fat's own reading of a FAT volume: cluster bytes, data clusters, sectors/track, heads."""
    need("fsck.fat")
    out = run("fsck.fat", "-n", "-v", str(path)).stdout.decode()
    return (int(re.search(r"(\d+) bytes per cluster", out)[1]), int(re.search(r"(\d+) data clusters", out)[1]),
            *map(int, re.search(r"(\d+) sectors/track, (\d+) heads", out).groups()))


@pytest.fixture
def foreign_disk(tmp_path):
    """A 32 MiB MBR disk: FAT16 primary "FIRST", a type 0x83 primary, an extended partition with
    one FAT16 logical "LOGICAL". Answers the path and sfdisk's rows (start, size in sectors)."""
    need("sfdisk")
    need("mkfs.fat")
    path = tmp_path / "foreign.img"
    with open(path, "wb") as f:
        f.truncate(32 << 20)
    run("sfdisk", "-q", str(path), input=b"label: dos\n,8M,6\n,4M,83\n,,5\n,8M,6\n")
    rows = [(p["start"], p["size"]) for p in json.loads(run("sfdisk", "-J", str(path)).stdout)["partitiontable"]["partitions"]]

    def fat16(i, label):
        run("mkfs.fat", "-F", "16", "-s", "2", "-n", label, f"--offset={rows[i][0]}", str(path), str(rows[i][1] // 2))

    return path, rows, fat16


def volume_bytes(path, rows, i, out):
    start, size = rows[i]
    with open(path, "rb") as f:
        f.seek(start * 512)
        out.write_bytes(f.read(size * 512))
    return out


def test_module_lists_the_record_classes_in_place():
    names = kolvatine.__all__
    at = names.index("DeclaredLoss")
    assert names[at:at + 10] == ["DeclaredLoss", "Identification", "Layer", "SizeInformation", "ArchiveLayout",
                                 "ImageLayout", "DiskLayout", "TrackSectorLayout", "FilesystemLayout", "Discovery"]
    at = names.index("GeometryReading")
    assert names[at:at + 3] == ["GeometryReading", "DiskReport", "DeviceInfo"]
    at = names.index("PartitionSchemaInfo")
    assert names[at:at + 6] == ["PartitionSchemaInfo", "RegionInfo", "VolumeInfo", "FilesystemInfo", "VolumeLabel",
                                "LabelReading"]
    for name in ("DiskReport", "Layer", "DiskLayout", "RegionInfo"):
        cls = getattr(kolvatine, name)
        assert cls.__module__ == "kolvatine" and cls.__qualname__ == name
        with pytest.raises(TypeError):
            cls()
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})


def test_blank_image(tmp_path):
    path = tmp_path / "blank.img"
    with open(path, "wb") as f:
        f.truncate(4 << 20)
    with kolvatine.Session() as s:
        report = load(s, path, "mbr-block-hd").inspect()
        assert repr(report).startswith("<kolvatine.DiskReport object at 0x")
        d = report.device
        assert (d.id, d.image_format, d.article, d.device_type, d.length_bytes) == (
            1, "raw", "logical-block-512", "mbr-block-hd", 4 << 20)
        assert (d.authoritative_layer, d.active_layer) == ("block", "block")
        assert (report.content, report.content_evidence, report.partition_schema) == ("blank", None, None)
        assert report.regions == [] and report.volumes == [] and report.filesystems == []
        assert report.composed_volume_count() == 0 and report.readable_filesystem_volume_count() == 0


def test_fat_floppy_is_one_whole_device_volume(floppy):
    cluster_bytes, clusters, spt, heads = fsck_facts(floppy)
    with kolvatine.Session() as s:
        report = load(s, floppy, "pc-3.5-hd").inspect()
    assert report.content == "direct-volume" and report.partition_schema is None and report.regions == []
    assert (report.device.article, report.device.device_type) == ("flexible-3.5-hd", "pc-3.5-hd")
    [v] = report.volumes
    assert (v.id, v.origin, v.origin_regions, v.start_bytes, v.length_bytes, v.issues) == (
        VOLUME, "whole-device", [], 0, 1474560, [])
    assert v.evidence == ["sector 0 is a filesystem boot record, so the whole device composes as one volume"]
    [f] = report.filesystems
    assert (f.id, f.volume, f.kind) == (FILESYSTEM, VOLUME, "FAT12")
    assert (f.cluster_bytes, f.cluster_count, f.sectors_per_track, f.heads, f.cylinders) == (
        cluster_bytes, clusters, spt, heads, 80)
    assert f.evidence == ["a FAT boot record recognized at the volume's first sector"] and f.issues == []
    label = f.label
    assert type(label) is kolvatine.VolumeLabel and label.name == "TESTVOL"
    assert [(r.source, type(r).__name__) for r in label.readings] == [
        ("root-directory-entry", "LabelReading"), ("boot-record-field", "LabelReading")]
    assert label.answered_by in ("root-directory-entry", "boot-record-field")

    # Lookups go by identity, never by position; each answer is a new record with the same values.
    assert report.volume(v.id).length_bytes == 1474560
    assert report.filesystem_on(v.id).kind == "FAT12"
    assert report.filesystem_on(v.id) is not report.filesystem_on(v.id)
    assert report.volumes[0] is not report.volumes[0]
    assert report.region(REGION) is None and report.volume(VOLUME + 1) is None
    assert report.filesystem_on(volume=FILESYSTEM) is None
    assert report.region(2 ** 64 - 1) is None
    assert report.composed_volume_count() == 1 and report.readable_filesystem_volume_count() == 1


def test_lookup_arguments_are_checked(tmp_path):
    path = tmp_path / "zero.img"
    path.write_bytes(bytes(1474560))
    with kolvatine.Session() as s:
        report = load(s, path, "pc-3.5-hd").inspect()
    with pytest.raises(OverflowError) as info:
        report.region(-1)
    if hasattr(info.value, "__notes__"):
        assert info.value.__notes__ == ["while processing 'id'"]
    with pytest.raises(OverflowError):
        report.volume(2 ** 64)
    with pytest.raises(TypeError):
        report.filesystem_on("1")
    with pytest.raises(TypeError):
        report.composed_volume_count(1)


def test_mbr_disk_with_a_foreign_partition(foreign_disk, tmp_path):
    path, rows, fat16 = foreign_disk
    fat16(0, "FIRST")
    fat16(3, "LOGICAL")
    with kolvatine.Session() as s:
        m = load(s, path, "mbr-block-hd")
        report = m.inspect()
        schema = report.partition_schema
        assert report.content == "schema" and (schema.kind, schema.issues) == ("mbr", []) and schema.evidence

        got = [(r.id, r.declared_number, r.declared_placement, r.role, r.declared_type, r.claimed,
                r.start_bytes, r.length_bytes) for r in report.regions]
        want = [(REGION + n, n, place, role, t, claimed, rows[n - 1][0] * 512, rows[n - 1][1] * 512)
                for n, place, role, t, claimed in [(1, "primary", "data", 0x06, True), (2, "primary", "data", 0x83, False),
                                                   (3, "primary", "structure", 0x05, True),
                                                   (4, "logical", "data", 0x06, True)]]
        assert got == want
        foreign = report.region(REGION + 2)
        assert foreign.issue_category == "unsupported" and "0x83" in foreign.issue
        assert foreign.declared_type_reading
        assert [(r.issue_category, r.issue) for r in report.regions if r.declared_number != 2] == [(None, None)] * 3

        # Volumes only where a FAT row composes one; each names its region by identity.
        assert [(v.id, v.origin, v.origin_regions) for v in report.volumes] == [
            (VOLUME + 1, "regions", [REGION + 1]), (VOLUME + 4, "regions", [REGION + 4])]
        for v, row, label in zip(report.volumes, (0, 3), ("FIRST", "LOGICAL")):
            region = report.region(v.origin_regions[0])
            assert (v.start_bytes, v.length_bytes) == (region.start_bytes, region.length_bytes)
            assert v.evidence == [f"direct composition of one data region declared at partition {region.declared_number}"]
            f = report.filesystem_on(v.id)
            assert (f.id, f.kind, f.label.name) == (FILESYSTEM + region.declared_number, "FAT16", label)
            cluster_bytes, clusters, spt, heads = fsck_facts(volume_bytes(path, rows, row, tmp_path / f"v{row}.img"))
            assert (f.cluster_bytes, f.cluster_count, f.sectors_per_track, f.heads) == (cluster_bytes, clusters, spt, heads)
        assert report.composed_volume_count() == 2 and report.readable_filesystem_volume_count() == 2
        first = [[x.id for x in report.regions], [x.id for x in report.volumes], [x.id for x in report.filesystems]]

    # A later open of the unchanged layout hands out the same identities.
    with kolvatine.Session() as s:
        again = load(s, path, "mbr-block-hd").inspect()
        assert [[x.id for x in again.regions], [x.id for x in again.volumes], [x.id for x in again.filesystems]] == first


def test_an_unformatted_fat_partition_keeps_its_volume(foreign_disk):
    path, rows, fat16 = foreign_disk
    fat16(3, "LOGICAL")
    with kolvatine.Session() as s:
        report = load(s, path, "mbr-block-hd").inspect()
    refused = report.filesystem_on(VOLUME + 1)
    assert (refused.id, refused.kind, refused.label, refused.cluster_bytes, refused.cylinders) == (
        FILESYSTEM + 1, None, None, None, None)
    assert refused.evidence == [] and len(refused.issues) == 1
    assert report.filesystem_on(VOLUME + 4).kind == "FAT16"
    assert report.composed_volume_count() == 2 and report.readable_filesystem_volume_count() == 1


def hdos_image(path):
    image = bytearray(102400)
    image[16:24] = b"HDOS 3.0"
    path.write_bytes(bytes(image))
    return path


def test_identify_raw_through_discovery_and_medium(floppy):
    d = kolvatine.discover_media(floppy, writable=True)
    found = d.identify()
    assert repr(found).startswith("<kolvatine.Identification object at 0x")
    assert (found.evidence, found.modified) == (["no image-format signatures found"], False)
    image, fs = found.layers
    assert (image.kind, image.id, image.name, image.known, image.confidence) == (
        "unknown", "unknown", "Unknown image format", False, 0)
    assert (image.size.current_bytes, image.size.expected_bytes) == (1474560, None)
    assert (image.layout_kind, image.layout) == ("unknown", None)
    assert (fs.kind, fs.id, fs.name, fs.known, fs.confidence, fs.layout_kind) == (
        "filesystem", "unknown", "Unknown filesystem", False, 0, "filesystem")
    assert (fs.layout.offset_bytes, fs.layout.length_bytes) == (None, None)
    assert (fs.size.current_bytes, fs.size.expected_bytes) == (None, None)

    with kolvatine.Session() as s:
        m = s.load_discovery_as(d, "pc-3.5-hd")
        with pytest.raises(kolvatine.Error) as info:
            d.identify()
        assert (str(info.value), info.value.category) == (
            "this discovery was consumed by a load; ask again with discover_media", "not-found")
        loaded = m.identify()
        assert loaded.evidence == found.evidence and not loaded.modified
        assert [(x.kind, x.id) for x in loaded.layers] == [("unknown", "unknown"), ("filesystem", "unknown")]
        m.write_sector(0, 0, 5, b"\x5a" * 512)
        assert m.identify().modified is True
        m.rollback()
        assert m.identify().modified is False
        s.release_media(m.id)
        for verb in (m.identify, m.inspect):
            with pytest.raises(kolvatine.Error, match="^this medium was released$"):
                verb()


@pytest.mark.parametrize("name, confidence, claim_lines", [
    ("sys.h8d", 100, ["matched expected size of 102400 bytes", "matched file extension '.h8d'"]),
    ("sys.img", 80, ["matched expected size of 102400 bytes"]),
])
def test_identify_h8d_holding_hdos(tmp_path, name, confidence, claim_lines):
    path = hdos_image(tmp_path / name)
    d = kolvatine.discover_media(path, writable=True)
    assert (d.format, d.image_format, d.device_type) == ("raw", "h8d", "h17")
    found = d.identify()
    assert found.evidence == claim_lines + [
        "image format 'h8d' declares authoritative CHS layer", "device 1 has active CHS layer",
        "found ASCII marker 'HDOS'", "filesystem 'hdos' is a decoded view of device 1"]
    image, media, fs = found.layers
    assert (image.kind, image.id, image.name, image.confidence, image.known) == (
        "image", "h8d", "Heathkit H8 H17 disk image", confidence, True)
    assert (image.size.current_bytes, image.size.expected_bytes) == (102400, 102400)
    assert image.layout_kind == "image" and type(image.layout) is kolvatine.ImageLayout
    assert (image.layout.payload_offset_bytes, image.layout.payload_length_bytes) == (0, 102400)

    assert (media.kind, media.id, media.confidence, media.layout_kind) == (
        "physical-media", "flexible-5.25-hard-10", 100, "physical-media")
    disk = media.layout
    assert type(disk) is kolvatine.DiskLayout
    assert (disk.article, disk.sector_size, disk.cylinders, disk.sides, disk.sector_layout, disk.sectors_per_track,
            disk.tracks, disk.total_sectors) == ("flexible-5.25-hard-10", 256, 40, 1, "fixed", 10, [], 400)

    assert (fs.kind, fs.id, fs.name, fs.known, fs.confidence) == (
        "filesystem", "hdos", "Heath Disk Operating System", True, 80)
    assert (fs.size.current_bytes, fs.size.expected_bytes) == (102400, 102400)
    assert (fs.layout.offset_bytes, fs.layout.length_bytes) == (0, 102400)

    # New Layer objects on every access, each pointing at the one layout object made with the answer.
    again = found.layers
    assert again[1] is not media and again[1].layout is disk
    assert again[0].size is not again[0].size

    with kolvatine.Session() as s:
        m = s.load_discovery(d)
        loaded = m.identify()
        assert loaded.evidence == found.evidence and not loaded.modified
        assert [(x.kind, x.id, x.confidence) for x in loaded.layers] == [
            (x.kind, x.id, x.confidence) for x in found.layers]
        m.write_sector(3, 0, 1, bytes(256))
        dirty = m.identify()
        # The report reads the artifact itself; the buffered write only shows as `modified`.
        assert dirty.modified is True and dirty.layers[2].id == "hdos"

        report = m.inspect()
        d = report.device
        assert (d.image_format, d.article, d.device_type, d.length_bytes) == (
            "h8d", "flexible-5.25-hard-10", "h17", 102400)
        assert (d.authoritative_layer, d.active_layer) == ("CHS", "CHS")
        assert report.content == "unknown-nonblank" and report.content_evidence
        assert report.volumes == [] and report.filesystems == []
