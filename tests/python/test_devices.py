import pytest

import kolvatine


def refusal(call):
    with pytest.raises(kolvatine.Error) as info:
        call()
    return info.value.category, str(info.value)


def test_attach_bays_and_slots():
    with kolvatine.Session() as s:
        assert s.devices == [] and s.media == []
        a = s.add_device("mbr-block-hd")
        b = s.add_device("gpt-hd")  # shares the hdd bay
        assert (a.attachment, b.attachment) == ("hdd0", "hdd1")
        assert (a.slot_prefix, a.slot, a.device_type, a.is_occupied, a.media_id, a.medium) == (
            "hdd", "mbr-block-hd", "mbr-block-hd", False, None, None)
        assert refusal(lambda: s.add_device("mbr-sector-hd", slot=0)) == (
            "unsupported", "hdd0 is already taken; release that device before adding another there")
        arc = s.add_device("archive")
        assert (arc.attachment, arc.slot, arc.device_type) == ("arc0", "archive", None)
        assert s.add_device("pc-3.5-hd", slot=7).attachment == "pcfloppy7"
        s.release_device("hdd0")
        assert s.add_device("mbr-sector-hd").attachment == "hdd0"
        assert s.devices == ["hdd1", "arc0", "pcfloppy7", "hdd0"]
        assert s.device("hdd9") is None and s.device("hdd1").slot == "gpt-hd"
        cases = [
            (lambda: s.add_device("CDROM"), "unsupported", "no device type named 'CDROM' is claimed; this release claims "
             "c1541, h17, h37, h37-dd48, h37-dd, pc-3.5-hd, pc-5.25-hd, sector-floppy, mbr-sector-hd, mbr-block-hd, "
             "gpt-hd, cdrom"),
            (lambda: s.device("xyz"), "unsupported", "'xyz' is not an attachment identity; one reads like 'hdd0'"),
            (lambda: s.device("xyz1"), "unsupported", "no device this release claims takes the slot prefix 'xyz'; the "
             "claimed slots are arc, cbmfloppy, cdrom, floppy, hdd, heathfloppy, pcfloppy"),
            (lambda: s.release_device("hdd5"), "not-found", "no device is attached at hdd5"),
            (lambda: s.release_media(12345), "not-found", "this session holds no media12345"),
        ]
        for call, category, text in cases:
            assert refusal(call) == (category, text)
        assert s.medium(12345) is None


def test_insert_eject_and_release(floppy, hard_disk):
    hd_path, _ = hard_disk
    with kolvatine.Session() as s:
        fd = s.load_discovery_as(kolvatine.discover_media(floppy, writable=False), "pc-3.5-hd")
        hd = s.load_discovery_as(kolvatine.discover_media(hd_path, writable=False), "mbr-block-hd")
        drive = s.add_device("pc-3.5-hd")
        other = s.add_device("pc-5.25-hd")
        arc = s.add_device("archive")
        assert refusal(lambda: drive.insert(99)) == ("not-found", "this session holds no media99")
        assert refusal(lambda: other.insert(fd.id)) == (
            "unsupported", "media0 holds a PC 3.5-inch high-density floppy drive (pc-3.5-hd) recording, and pcfloppy1 "
            "takes PC 5.25-inch high-density floppy drive (pc-5.25-hd) recordings, on 5.25-inch high-density "
            "flexible disk")
        assert refusal(lambda: arc.insert(hd.id)) == (
            "unsupported", "media1 holds a MBR block-addressed hard drive (mbr-block-hd) recording, and arc0 takes "
            "archives, which no device recorded")
        drive.insert(fd.id)
        assert (drive.is_occupied, drive.media_id, drive.medium.id, fd.is_linked) == (True, 0, 0, True)
        # An occupied device refuses before the id is looked up.
        assert refusal(lambda: drive.insert(99)) == (
            "unsupported", "pcfloppy0 already holds media0; eject it before inserting another medium")
        spare = s.add_device("pc-3.5-hd")
        assert refusal(lambda: spare.insert(fd.id)) == (
            "unsupported", "media0 is already in the device at pcfloppy0; eject it there before inserting it here")
        assert drive.eject() == 0 and not fd.is_linked and s.media == [0, 1]
        assert refusal(lambda: drive.eject()) == ("not-found", "no medium is in pcfloppy0; there is nothing to eject")
        drive.insert(fd.id)
        s.release_device("pcfloppy0")
        assert not fd.is_linked and fd.size == 1474560  # the medium stays with everything it holds
        assert drive.attachment == "pcfloppy0"
        for name in ("slot", "medium", "is_occupied"):
            with pytest.raises(kolvatine.Error, match="^this device was released$"):
                getattr(drive, name)
        with pytest.raises(kolvatine.Error, match="^this device was released$"):
            drive.eject()
        # A handle is found by its attachment: a device attached there again is reached by it.
        s.add_device("pc-3.5-hd", slot=0)
        assert drive.slot == "pc-3.5-hd" and drive.is_occupied is False


def test_add_device_for(floppy, tmp_path):
    h8d = tmp_path / "disk.h8d"
    h8d.write_bytes(bytes(102400))
    with kolvatine.Session() as s:
        assert refusal(lambda: s.add_device_for(floppy, writable=False))[1].startswith(
            f"'{floppy}' is a Raw disk image and that format records mbr-sector-hd and mbr-block-hd and "
            "sector-floppy and pc-3.5-hd and pc-5.25-hd and cdrom")
        assert s.devices == [] and s.media == []
        with pytest.raises(TypeError):
            s.add_device_for(floppy)
        dev = s.add_device_for(h8d, writable=False)
        assert (dev.attachment, dev.slot, dev.media_id) == ("heathfloppy0", "h17", 0)
        m = dev.medium
        assert (m.format, m.device_type, m.article, m.is_linked) == ("raw", "h17", "flexible-5.25-hard-10", True)
        assert (m.geometry.cylinders, m.geometry.heads, m.geometry.sectors_per_track, m.geometry.sector_bytes) == (
            40, 1, 10, 256)
        assert m.read_sector(39, 0, 10) == bytes(256)


def test_load_discovery_as_refuses_an_unrecorded_device(floppy):
    with kolvatine.Session() as s:
        d = kolvatine.discover_media(floppy, writable=False)
        assert refusal(lambda: s.load_discovery_as(d, "nonsense"))[0] == "unsupported"
        assert d.size == 1474560  # a device text that names nothing consumes nothing
        assert refusal(lambda: s.load_discovery_as(d, "c1541")) == (
            "unsupported", f"'{floppy}' is a Raw disk image and that format records mbr-sector-hd and mbr-block-hd and "
            "sector-floppy and pc-3.5-hd and pc-5.25-hd and cdrom, so a declaration naming 'c1541' names a recording "
            "it never made")
        with pytest.raises(kolvatine.Error, match="consumed by a load"):
            d.mode


def test_session_class_shape():
    with pytest.raises(TypeError):
        kolvatine.Session(1)
    for cls in ("Medium", "StorageDevice", "Partition", "Discovery"):
        with pytest.raises(TypeError):
            getattr(kolvatine, cls)()
    with pytest.raises(TypeError):
        type("X", (kolvatine.Session,), {})
    s = kolvatine.Session()
    with s as bound:
        assert bound is s
    with pytest.raises(ValueError):
        with kolvatine.Session():
            raise ValueError("propagates")
