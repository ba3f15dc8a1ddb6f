import pytest

import kolvatine

GAP = " " * 18
DASH = "\u2014"

FORMATS = [
    ("raw", "Raw disk image",
     ["mbr-sector-hd", "mbr-block-hd", "sector-floppy", "pc-3.5-hd", "pc-5.25-hd", "cdrom"], True, False),
    ("qcow2", "QEMU copy-on-write disk image", ["mbr-sector-hd", "mbr-block-hd"], False, False),
    ("vdi", "VirtualBox disk image", ["mbr-sector-hd", "mbr-block-hd"], False, False),
    ("h8d", "Heathkit H8 H17 disk image", ["h17"], False, False),
    ("imd", "ImageDisk sector image", ["h37", "sector-floppy"], False, False),
    ("zip", "ZIP archive", [], False, False),
    ("7z", "7z archive", [], False, False),
    ("kryoflux", "KryoFlux capture set", ["c1541"], False, True),
    ("mfi", "MAME floppy image", ["h37", "h37-dd48", "h37-dd", "pc-3.5-hd"], False, False),
    ("hxc-mfm", "HxC Floppy Emulator MFM container", ["h37", "h37-dd48", "h37-dd", "pc-3.5-hd"], False, False),
    ("p64", "P64 flux image", ["c1541"], False, False),
]

RECORDINGS = [
    ("dos-1.2", "DOS 1.2 MB floppy layout (FAT12, 80 cylinders, 2 heads, 15 sectors)", "flexible-5.25-hd",
     (80, 2, 15, 512)),
    ("dos-1.44", "DOS 1.44 MB floppy layout (FAT12, 80 cylinders, 2 heads, 18 sectors)", "flexible-3.5-hd",
     (80, 2, 18, 512)),
]

NEW_MEDIA_KINDS = [
    ("flexible-5.25-soft", "blank 5.25-inch soft-sectored flexible disk", "flexible-5.25-soft", False),
    ("flexible-5.25-hard-10", "blank 5.25-inch ten-sector hard-sectored flexible disk", "flexible-5.25-hard-10",
     False),
    ("flexible-5.25-hd", "blank 5.25-inch high-density flexible disk", "flexible-5.25-hd", False),
    ("flexible-3.5-hd", "blank 3.5-inch high-density flexible disk", "flexible-3.5-hd", False),
    ("chs-disk", "blank disk in authored cylinder, head and sector coordinates", "authored", True),
]

PARTITION_TYPES = [("dos-primary", "a DOS data partition"), ("dos-extended", "a DOS extended partition")]
PARTITION_SCHEMES = [("mbr", "MBR partition table")]
GEOMETRY_SOURCES = ["format-declaration", "boot-record", "partition-table", "extent-arithmetic", "authorship",
                    "recording"]
ASSURANCE_CONDITIONS = ["source-truncated", "evidence-conflict"]

# id, name, device_class, slot_prefix, article, flux_path, scheme, addressing, provenance
SLOTS = [
    ("c1541", "Commodore 1541", "floppy", "cbmfloppy", "flexible-5.25-soft", "c1541", None, "sector",
     "declared from the same published 1541 conventions the drive profile is: a single-surface drive served "
     "soft-sectored 5.25-inch media, with a claimed physical recording path"),
    ("h17", "Heathkit H-17 floppy drive", "floppy", "heathfloppy", "flexible-5.25-hard-10", None, None, "sector",
     "declared from the published H17 conventions the H8D image format is written against: a single-surface "
     "drive served ten-sector hard-sectored 5.25-inch media, the medium's own holes dividing the revolution"),
    ("h37", "Heathkit H-37 floppy drive", "floppy", "heathfloppy", "flexible-5.25-soft", "heath-h17-1-soft", None,
     "sector",
     "declared from the published H37 conventions: the soft-sectored Heathkit controller, served the same "
     f"5.25-inch soft-sectored article a 1541 is and recording it in its own discipline {DASH} which is why a "
     "1541 refuses an H37 disk it could physically hold but never serve"),
    ("h37-dd48", "Heathkit H-37 floppy drive, single-sided unit at double density", "floppy", "heathfloppy",
     "flexible-5.25-soft", "heath-h17-1-soft-dd", None, "sector",
     f"measured from a recording of the configuration rather than declared{GAP}from convention: the "
     f"soft-sectored controller driving the{GAP}single-sided 48 TPI unit at double density, which the "
     f"published{GAP}descriptions do not enumerate separately and which an artifact showed{GAP}to exist"),
    ("h37-dd", "Heathkit H-37 floppy drive, double-density unit", "floppy", "heathfloppy", "flexible-5.25-soft",
     "heath-h17-4-soft", None, "sector",
     f"declared from the published H37 conventions and Heath's own drive{GAP}descriptions: the soft-sectored "
     f"controller driving the double-sided{GAP}96 TPI unit, recording double density on the same "
     f"5.25-inch{GAP}soft-sectored article the single-density unit takes"),
    ("pc-3.5-hd", "PC 3.5-inch high-density floppy drive", "floppy", "pcfloppy", "flexible-3.5-hd", "pc-3.5-hd",
     None, "sector",
     "declared from the PC floppy controller's published high-density conventions: a two-head drive served "
     "3.5-inch high-density media and recording it at 500 kbit/s MFM, confirmed against an IBM PC DOS 7 "
     "distribution disk"),
    ("pc-5.25-hd", "PC 5.25-inch high-density floppy drive", "floppy", "pcfloppy", "flexible-5.25-hd",
     "pc-5.25-hd", None, "sector",
     "declared from the PC AT floppy controller's published high-density conventions: a two-head drive served "
     "5.25-inch high-density media and recording it at 500 kbit/s MFM over a 360 RPM revolution"),
    ("sector-floppy", "sector floppy drive", "floppy", "floppy", "flexible-5.25-soft", None, None, "sector",
     "declared from what the granularity rule leaves when no product class is asserted: sector-addressed "
     "flexible recording with geometry per-media, the geometry arriving as discovered evidence rather than as "
     "a fact of the type"),
    ("mbr-sector-hd", "MBR sector-addressed hard drive", "hard-drive", "hdd", "logical-block-512", None, "mbr",
     "sector",
     "declared from the published MBR conventions and the CHS command set the scheme grew up on: a drive "
     "addressed by cylinder, head and sector, its partitions laid out under the MBR table its spec carries"),
    ("mbr-block-hd", "MBR block-addressed hard drive", "hard-drive", "hdd", "logical-block-512", None, "mbr",
     "block",
     "declared from the published MBR conventions over logical block addressing: a drive addressed by block "
     "number, its partitions laid out under the MBR table its spec carries"),
    ("gpt-hd", "GPT hard drive", "hard-drive", "hdd", "logical-block-512", None, "gpt", "block",
     "declared from the published GPT specification, which defines the scheme over logical block addressing "
     f"{DASH} GPT implies block addressing by its own definition, so no sector-addressed sibling exists to "
     "enumerate"),
    ("cdrom", "CD-ROM drive", "optical", "cdrom", "optical-120-pressed", None, None, "block",
     "declared from the published compact-disc data conventions the drive's block reads are defined against: "
     "a drive served the pressed 120-millimetre disc, addressing the user data of a data track by logical "
     "block, and reading rather than writing the article it holds"),
    ("archive", "archive receiver", None, "arc", None, None, None, None, None),
]

CATALOGS = [
    (kolvatine.formats, FORMATS),
    (kolvatine.recordings, RECORDINGS),
    (kolvatine.new_media_kinds, NEW_MEDIA_KINDS),
    (kolvatine.partition_types, PARTITION_TYPES),
    (kolvatine.partition_schemes, PARTITION_SCHEMES),
    (kolvatine.geometry_sources, GEOMETRY_SOURCES),
    (kolvatine.assurance_conditions, ASSURANCE_CONDITIONS),
]


@pytest.mark.parametrize("function,rows", CATALOGS, ids=lambda v: getattr(v, "__name__", ""))
def test_catalog_answers_its_rows(function, rows):
    got = function()
    assert type(got) is list
    assert got == rows
    # Exact types, row by row: tuples of strs, lists, bools and ints, nothing else.
    for got_row, want_row in zip(got, rows):
        assert type(got_row) is type(want_row)
        if isinstance(want_row, tuple):
            for got_field, want_field in zip(got_row, want_row):
                assert type(got_field) is type(want_field)


def test_device_slots_answer_their_rows():
    slots = kolvatine.device_slots()
    assert type(slots) is list and len(slots) == len(SLOTS) == 13
    for slot, row in zip(slots, SLOTS):
        (id_, name, device_class, slot_prefix, article, flux_path, scheme, addressing, provenance) = row
        assert type(slot) is kolvatine.DeviceSlot
        assert slot.id == id_
        assert slot.name == name
        assert slot.device_type == (None if device_class is None else id_)
        assert slot.device_class == device_class
        assert slot.slot_prefix == slot_prefix
        assert slot.article == article
        assert slot.flux_path == flux_path
        assert slot.scheme == scheme
        assert slot.addressing == addressing
        assert slot.provenance == provenance
        assert repr(slot) == f'DeviceSlot(id="{id_}")' and str(slot) == repr(slot)


def test_every_call_answers_a_new_list_of_new_objects():
    for function, _ in CATALOGS:
        first, second = function(), function()
        assert first == second and first is not second
        # Mutating one answer leaves the catalog untouched.
        first.clear()
        assert function() == second
    formats = kolvatine.formats()
    formats[0][2].append("gpt-hd")
    assert kolvatine.formats()[0][2] == FORMATS[0][2]
    a, b = kolvatine.device_slots(), kolvatine.device_slots()
    assert a is not b and all(x is not y for x, y in zip(a, b))


@pytest.mark.parametrize("name", ["formats", "recordings", "device_slots", "new_media_kinds", "partition_types",
                                  "partition_schemes", "geometry_sources", "assurance_conditions"])
def test_catalog_functions_take_no_arguments(name):
    function = getattr(kolvatine, name)
    with pytest.raises(TypeError):
        function(1)
    with pytest.raises(TypeError):
        function(x=1)
    assert function.__text_signature__ == "()"
    assert function.__module__ == "kolvatine"
    assert "P3" in function.__doc__


def test_functions_are_listed_in_module_order():
    order = ["assurance_conditions", "device_slots", "discover_media", "formats", "geometry_sources",
             "new_media_kinds", "recordings", "partition_schemes", "partition_types"]
    listed = [name for name in kolvatine.__all__ if name in order]
    assert listed == [name for name in order if hasattr(kolvatine, name)]
    assert "DeviceSlot" in kolvatine.__all__


def test_device_slot_is_a_frozen_record():
    slot = kolvatine.device_slots()[0]
    assert kolvatine.DeviceSlot.__module__ == "kolvatine"
    assert kolvatine.DeviceSlot.__qualname__ == "DeviceSlot"
    with pytest.raises(TypeError):
        kolvatine.DeviceSlot()
    with pytest.raises(TypeError):
        type("Sub", (kolvatine.DeviceSlot,), {})
    with pytest.raises(AttributeError):
        slot.id = "h17"
    with pytest.raises(AttributeError):
        slot.other = 1
    assert slot.id == "c1541"
