"""KryoFlux stream sets through the module: d64 images made by cc1541, recorded track by track
by the test-side GCR encoder and captured as stream sets by the test-side synthesiser and stream
writer (tests/tools/kryoflux_of_d64.cpp) with jitter, slow drift, an index at an arbitrary angle
and a few extra and missing transitions; loaded from open files and from a zip made by zip,
claimed for the 1541, and read back against the d64 and cc1541's own listing of it."""
import os
import tempfile

import pytest

import kolvatine
from conftest import need, refusal, run
from test_flux_c1541 import (ADDRESSES, FILES, cc1541_listing, d64_offset, lists_like_cc1541, make_d64,
                             sectors_on)

MODES = ("whole", "half", "double", "heads")


def kryoflux_tool():
    for where in (os.environ.get("KOLVATINE_BUILD_DIR"), os.path.dirname(kolvatine.__file__)):
        if where and os.path.exists(os.path.join(where, "kolvatine_kryoflux_of_d64")):
            return os.path.join(where, "kolvatine_kryoflux_of_d64")
    pytest.skip("the test-side KryoFlux writer was not built beside the module")


@pytest.fixture(scope="module")
def sets(tmp_path_factory):
    """The d64, and its stream sets by mode; the whole set also zipped by zip."""
    root = tmp_path_factory.mktemp("kryoflux")
    image = make_d64(root)
    tool = kryoflux_tool()
    for mode in MODES:
        (root / mode).mkdir()
        run(tool, str(image), str(root / mode), "disk", mode)
    need("zip")
    run("zip", "-q", "-r", str(root / "whole.zip"), "whole", cwd=root)
    return image, root


def members(root, mode):
    return sorted((root / mode).iterdir())


def load_files(session, paths, **kwargs):
    handles = [open(p, "rb") for p in paths]
    try:
        return session.load_media(handles, "kryoflux", device="c1541", **kwargs)
    finally:
        for h in handles:
            h.close()


def load_whole(session, root, source):
    if source == "files":
        return load_files(session, members(root, "whole"))
    with open(root / "whole.zip", "rb") as f:
        archive = session.load_media(f, "zip")
    return session.load_media(archive.partition(0).filesystem().files("whole"), "kryoflux", device="c1541")


def check_blocks(m, d64):
    sectors = m.bytestream().recognize_sectors()
    for track, sector in ADDRESSES:
        at = d64_offset(track, sector)
        assert sectors.read_sector(track, sector) == d64[at:at + 256], (track, sector)
    return sectors


@pytest.mark.parametrize("source", ["files", "zip"])
def test_a_whole_set_is_claimed_for_the_1541_and_loaded_as_its_projection(sets, source):
    _, root = sets
    total = sum(p.stat().st_size for p in members(root, "whole"))
    with kolvatine.Session() as session:
        m = load_whole(session, root, source)
        assert session.media[-1] == m.id
        ident = m.identify()
        assert (ident.layers[0].kind, ident.layers[0].id, ident.layers[0].name) == (
            "image", "kryoflux", "KryoFlux capture set")
        a = m.assurance
        assert (a.outcome, a.condition, a.access, a.claim) == ("verified", None, "read-only", "caller-opened")
        assert a.observed_bytes == total and list(a.readable) == [(0, total)]
        evidence = a.evidence
        assert evidence[0] == ("the declared collection holds 69 KryoFlux stream members, covering step positions "
                               "0 to 68 by 1 heads")
        assert evidence[3] == (
            "the 'c1541' claim checked whole and borne: 35 of 35 declared locations claimed at confidence 100, the "
            "recording measured on capture head 0 \u2014 the other head bearing no recording, which is how a "
            "single-surface family's capture reads")
        assert evidence[4] == (
            "reduced under the 'c1541' profile's declared materialization defaults (P30 reached through the type): "
            "side 0, recordings measured by the count-spread discriminator, 35 of 35 swept positions resolving "
            "recordings")
        # The half-steps between the tracks hold no revolution to stand on.
        assert any(line.startswith("the reduction declares loss 'unbounded-location' \u00d7 34: ") for line in evidence)
        assert evidence.index("the reduction: measured: 35 of 35 swept positions resolve a recording under the "
                              "count-spread discriminator") > 4
        projected = [line for line in evidence if line.startswith("the served projection declares loss '")]
        assert projected and projected == sorted(projected) and evidence[-len(projected):] == projected

        # One location a track, each holding the records of its zone.
        sectors = m.bytestream().recognize_sectors()
        assert sectors.location_count == 35
        report = sectors.inspect()
        assert [loc.half_track_numerator for loc in report.locations] == list(range(1, 36))
        assert all((loc.half_track_denominator, loc.surface) == (1, 0) for loc in report.locations)
        assert [loc.records_declared for loc in report.locations] == [sectors_on(t) for t in range(1, 36)]

        with pytest.raises(kolvatine.Error) as info:
            m.read_at(0, 1)
        assert (info.value.category, str(info.value)) == ("unsupported", (
            "invalid kryoflux disk image: 'read_at' addresses a byte plane and this flux medium (loaded from a "
            "declared collection) holds a flux medium, whose recording is pulses in an exact rotational frame (P13): "
            "its content is reached through the presentation ladder \u2014 bitstream(), bytestream(), and the "
            "namespace door of the direct partition it bears"))


@pytest.mark.parametrize("source", ["files", "zip"])
def test_a_whole_set_reads_as_its_d64_and_cc1541s_files(sets, source):
    image, root = sets
    d64 = image.read_bytes()
    disk_name, listed = cc1541_listing(image)
    with kolvatine.Session() as session:
        m = load_whole(session, root, source)
        sectors = check_blocks(m, d64)
        assert sectors.claim_count == 683
        report = sectors.inspect()
        assert report.contested == []
        for loc in report.locations:
            assert loc.headers == loc.records == loc.readable == sectors_on(loc.half_track_numerator)
            assert loc.failed_checksum == 0
        space = m.partition(0).filesystem_as("cbmdos")
        for entry, (_, _, _, data) in zip(lists_like_cc1541(space, disk_name, listed), FILES):
            assert space.read_file(entry.name) == data


def test_a_half_track_set_reads_every_block_where_its_twins_agree(sets):
    image, root = sets
    with kolvatine.Session() as session:
        m = load_files(session, members(root, "half"))
        assert m.assurance.evidence[0] == ("the declared collection holds 84 KryoFlux stream members, covering step "
                                           "positions 0 to 83 by 1 heads")
        assert "35 of 35 declared locations claimed at confidence 100" in m.assurance.evidence[3]
        check_blocks(m, image.read_bytes())


def test_a_double_stepped_set_is_refused_as_incomplete(sets):
    """A drive that stepped two half-steps a track names its members 00, 02, 04, ...: the
    half-steps between were never captured, and the set says nothing about them."""
    _, root = sets
    with kolvatine.Session() as session:
        assert refusal(lambda: load_files(session, members(root, "double"))) == (
            "invalid-image", None,
            "invalid kryoflux disk image: step position 1 head 0 is absent, so the set is incomplete: 35 members "
            "cover positions 0 to 68 by 1 heads, which wants 69")
        assert session.media == []


def test_a_set_claimed_on_two_heads_is_refused(sets):
    _, root = sets
    with kolvatine.Session() as session:
        assert refusal(lambda: load_files(session, members(root, "heads"))) == (
            "invalid-image", None,
            "invalid kryoflux disk image: the 'c1541' profile claims recordings on capture heads 0 and 1 where the "
            "family records one surface; which head carries the disk is measured, and this capture measures as more "
            "than one")
        assert session.media == []


def test_collections_that_cannot_be_laid_out_or_gridded_are_refused(sets):
    _, root = sets
    whole = members(root, "whole")
    with kolvatine.Session() as session:
        with tempfile.TemporaryFile() as unnamed, open(whole[0], "rb") as named:
            assert refusal(lambda: session.load_media([named, unnamed], "kryoflux", device="c1541")) == (
                "invalid-image", None,
                "invalid kryoflux disk image: a KryoFlux member's position exists only in its name, and one "
                "handed-over handle has no recoverable name: the collection cannot be laid out")
        assert refusal(lambda: load_files(session, whole[:5] + whole[6:])) == (
            "invalid-image", None,
            "invalid kryoflux disk image: step position 5 head 0 is absent, so the set is incomplete: 68 members "
            "cover positions 0 to 68 by 1 heads, which wants 69")
        assert refusal(lambda: session.load_media([], "kryoflux", device="c1541")) == (
            "not-found", None, "invalid kryoflux disk image: the declared collection holds no KryoFlux stream members")
        assert session.media == []
