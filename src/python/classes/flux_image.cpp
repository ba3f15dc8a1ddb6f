/*
 * Exposes one opened kolvatine flux image to Python as FluxImage, together with record classes for
 * its summary and for the reports of artifact, d64, g64 and P64 renditions. Opening parses path
 * and cache_bytes, opens the image and computes its summary once. The handle keeps that summary
 * beside an optional open image. Every method runs inside with_access: readers take shared access
 * and refuse a closed image, while close and __exit__ take exclusive access and drop the open
 * image. inspect and repr answer from the summary, so they still work after close. Every rendition
 * result passes through record_or_raise, which turns an error Result into a Python exception and a
 * value into the matching record.
 */
#include "python/classes/flux_image.hpp"

#include <optional>
#include <string>

#include "common/format_text.hpp"
#include "common/quote.hpp"
#include "flux/physical/artifact_writer.hpp"
#include "flux/rendition/flux_image.hpp"
#include "python/classes/class_slots.hpp"
#include "python/classes/declared_loss.hpp"
#include "python/classes/flux_layers.hpp"
#include "python/frame/args.hpp"
#include "python/frame/convert.hpp"
#include "python/frame/handle.hpp"
#include "python/frame/record.hpp"

namespace kolvatine::py {

namespace {

// ---- records ----

RecordClass<ImageHole> g_flux_hole{
    classes::FluxHole, "kolvatine.FluxHole",
    "One index hole as the image holds it: its centre and extent as exact fractions of a turn; nothing\n"
    "radial is stored.",
    {
        {"center_numerator", "The centre angle's numerator.", [](const ImageHole& h) { return to_py_u64(h.centre.numerator); }},
        {"center_denominator", "The centre angle's denominator.",
         [](const ImageHole& h) { return to_py_u64(h.centre.denominator); }},
        {"extent_numerator", "The angular extent's numerator.", [](const ImageHole& h) { return to_py_u64(h.extent.numerator); }},
        {"extent_denominator", "The angular extent's denominator.",
         [](const ImageHole& h) { return to_py_u64(h.extent.denominator); }},
    },
    [](const ImageHole& h) {
      // Each angle prints as its stored numerator and denominator side by side, with no division.
      // For example, a centre of 1 over 4 shows as center=1/4.
      return format_text("FluxHole(center={}/{}, extent={}/{})", h.centre.numerator, h.centre.denominator,
                         h.extent.numerator, h.extent.denominator);
    },
};

// Only counts are exposed, so a FluxOrbit never gives access to the orbit's point data itself.
RecordClass<OrbitSummary> g_flux_orbit{
    classes::FluxOrbit, "kolvatine.FluxOrbit",
    "One orbit's identity and shape, never its points.",
    {
        {"surface", "The surface it lies on.", [](const OrbitSummary& o) { return to_py_u64(o.surface); }},
        {"radius_microns", "The centre radius of the recorded band in whole microns: a fact about the disk, never a "
                           "step index.",
         [](const OrbitSummary& o) { return to_py_u64(o.radius); }},
        {"points", "Every point the orbit holds, coherent or not.", [](const OrbitSummary& o) { return to_py_u64(o.points); }},
        {"coherent_points", "Points that carry a sense a reversal can be drawn from.",
         [](const OrbitSummary& o) { return to_py_u64(o.coherent); }},
        {"unaligned_spans", "Spans the image declines to read: indeterminacy recorded rather than repaired into a guess.",
         [](const OrbitSummary& o) { return to_py_u64(o.unaligned); }},
    },
    [](const OrbitSummary& o) {
      // The repr omits the coherent and unaligned counts; only the getters expose them.
      return format_text("FluxOrbit(surface={}, radius_microns={}, points={})", o.surface, o.radius, o.points);
    },
};

// holes and orbits become lists of FluxHole and FluxOrbit records, built through make_record_list
// with those record classes as template arguments. surfaces becomes a plain list of integers.
RecordClass<ImageSummary> g_flux_image_report{
    classes::FluxImageReport, "kolvatine.FluxImageReport",
    "A kolvatine image as it stands: the physical facts of one disk.",
    {
        {"form_factor", "The medium's shape: \"8-inch\", \"5.25-inch\" or \"3.5-inch\".",
         [](const ImageSummary& s) { return to_py(s.form_factor); }},
        {"angular_divisions", "The angular unit every angle is stated over: 2 to the 28th divisions of a revolution.",
         [](const ImageSummary& s) { return to_py_u64(s.angular_divisions); }},
        {"holes", "The index holes, by centre.",
         [](const ImageSummary& s) { return make_record_list<ImageHole, &g_flux_hole>(s.holes); }},
        {"surfaces", "The surfaces carrying orbits, ascending, each once.",
         [](const ImageSummary& s) { return list_of(s.surfaces, [](std::uint64_t v) { return to_py_u64(v); }); }},
        {"orbits", "Every orbit, by surface then radius.",
         [](const ImageSummary& s) { return make_record_list<OrbitSummary, &g_flux_orbit>(s.orbits); }},
        {"provenance", "How the image came to be known.",
         [](const ImageSummary& s) { return text_list(s.provenance.statements); }},
    },
    [](const ImageSummary& s) {
      // With an orbit vector of 160 entries, this prints FluxImageReport(form_factor=<quoted form
      // factor>, orbits=160).
      return format_text("FluxImageReport(form_factor={}, orbits={})", quote_text(s.form_factor), s.orbits.size());
    },
};

// write fills this record from the write_physical_disk_artifact result.
RecordClass<FluxWriteReport> g_flux_write_report{
    classes::FluxWriteReport, "kolvatine.FluxWriteReport",
    "What writing an image into a `.kolvatine` artifact carried.",
    {
        {"path", "Where the artifact was written.", [](const FluxWriteReport& r) { return to_py(r.path); }},
        {"artifact_bytes", "The artifact's size on storage.", [](const FluxWriteReport& r) { return to_py_u64(r.artifact_bytes); }},
        {"orbits", "Orbits the artifact carries.", [](const FluxWriteReport& r) { return to_py_u64(r.orbits); }},
        {"points", "Every point across every orbit it carries.", [](const FluxWriteReport& r) { return to_py_u64(r.points); }},
        {"declared_loss", "Always empty: the artifact is the model's own and carries every fact the image holds.",
         [](const FluxWriteReport& r) { return declared_loss_list(r.declared_loss); }},
    },
    [](const FluxWriteReport& r) {
      return format_text("FluxWriteReport(path={}, orbits={}, points={})", quote_text(r.path), r.orbits, r.points);
    },
};

// Both fields are copied straight from the D64Block; these are the elements of D64Report.missing.
RecordClass<D64Block> g_d64_block{
    classes::D64Block, "kolvatine.D64Block",
    "One CBM DOS block, by the address the recording states for it.",
    {
        {"track", "The track, from 1.", [](const D64Block& b) { return to_py_u64(b.track); }},
        {"sector", "The sector, from 0.", [](const D64Block& b) { return to_py_u64(b.sector); }},
    },
    [](const D64Block& b) { return format_text("D64Block(track={}, sector={})", b.track, b.sector); },
};

// describe_d64 and write_d64 both yield this record. The path field goes through to_py_optional,
// so a report with no path gives None.
RecordClass<D64Report> g_d64_report{
    classes::D64Report, "kolvatine.D64Report",
    "What a d64 rendition carried, or will carry, of one image.",
    {
        {"path", "Where the artifact was written; None for a rendition computed and not written.",
         [](const D64Report& r) { return to_py_optional(r.path); }},
        {"artifact_bytes", "What the artifact occupies: 683 blocks, and the error map wherever the disk is incomplete.",
         [](const D64Report& r) { return to_py_u64(r.artifact_bytes); }},
        {"blocks_read", "Blocks the recording yielded.", [](const D64Report& r) { return to_py_u64(r.blocks_read); }},
        {"blocks_defined", "What the CBM DOS grid defines: 683 whatever was read.",
         [](const D64Report& r) { return to_py_u64(r.blocks_defined); }},
        {"failed_checksums", "Sectors whose header or data failed its own checksum, recorded and left out, never "
                             "repaired.",
         [](const D64Report& r) { return to_py_u64(r.failed_checksums); }},
        {"missing", "Every block the recording did not yield, in grid order.",
         [](const D64Report& r) { return make_record_list<D64Block, &g_d64_block>(r.missing); }},
        {"declared_loss", "What the destination does not carry, in the image's own terms.",
         [](const D64Report& r) { return declared_loss_list(r.declared_loss); }},
    },
    [](const D64Report& r) {
      // With 680 blocks read out of 683 defined and three missing, this prints
      // D64Report(blocks_read=680/683, missing=3).
      return format_text("D64Report(blocks_read={}/{}, missing={})", r.blocks_read, r.blocks_defined, r.missing.size());
    },
};

// These are the elements of G64Report.half_tracks, with every field copied as stored.
RecordClass<G64HalfTrack> g_g64_half_track{
    classes::G64HalfTrack, "kolvatine.G64HalfTrack",
    "One half-track slot a g64 carries.",
    {
        {"index", "The g64's own slot: 0 is track 1, and the odd indices are the half-tracks between the whole ones.",
         [](const G64HalfTrack& t) { return to_py_u64(t.index); }},
        {"bits", "How many channel bits the slot carries.", [](const G64HalfTrack& t) { return to_py_u64(t.bits); }},
        {"speed_zone", "Which of the 1541's four rates it was packed at.",
         [](const G64HalfTrack& t) { return to_py_u64(t.speed_zone); }},
        {"clocked_at_nominal", "Whether the orbit was clocked at its zone's nominal cell because its own measured "
                               "figure was not a recording's.",
         [](const G64HalfTrack& t) { return to_py_bool(t.clocked_at_nominal); }},
    },
    [](const G64HalfTrack& t) {
      // The repr omits clocked_at_nominal.
      return format_text("G64HalfTrack(index={}, bits={}, speed_zone={})", t.index, t.bits, t.speed_zone);
    },
};

// describe_g64 and write_g64 both produce this record; the path is None when nothing was written.
RecordClass<G64Report> g_g64_report{
    classes::G64Report, "kolvatine.G64Report",
    "What a g64 rendition carried, or will carry, of one image.",
    {
        {"path", "Where the artifact was written; None for a rendition computed and not written.",
         [](const G64Report& r) { return to_py_optional(r.path); }},
        {"artifact_bytes", "The artifact's size.", [](const G64Report& r) { return to_py_u64(r.artifact_bytes); }},
        {"half_tracks", "Every slot the artifact carries, ascending.",
         [](const G64Report& r) { return make_record_list<G64HalfTrack, &g_g64_half_track>(r.half_tracks); }},
        {"declared_loss", "What the destination does not carry, in the image's own terms.",
         [](const G64Report& r) { return declared_loss_list(r.declared_loss); }},
    },
    [](const G64Report& r) {
      // The repr reports only the list sizes, not their contents.
      return format_text("G64Report(half_tracks={}, declared_loss={})", r.half_tracks.size(), r.declared_loss.size());
    },
};

// The position is exposed as two integers, because the family's position is a fraction rather than
// a whole track number.
RecordClass<P64HalfTrack> g_p64_half_track{
    classes::P64HalfTrack, "kolvatine.P64HalfTrack",
    "One half-track a P64 holds, in the container's addressing and the family's both.",
    {
        {"index", "The container's own index byte, side bit included.",
         [](const P64HalfTrack& t) { return to_py_u64(t.index); }},
        {"side", "The side.", [](const P64HalfTrack& t) { return to_py_u64(t.side); }},
        {"half_track_numerator", "The family's position, a reduced fraction: its numerator.",
         [](const P64HalfTrack& t) { return to_py_u64(t.numerator); }},
        {"half_track_denominator", "Its denominator.", [](const P64HalfTrack& t) { return to_py_u64(t.denominator); }},
        {"pulses", "Pulses held.", [](const P64HalfTrack& t) { return to_py_u64(t.pulses); }},
        {"strong_pulses", "Pulses that always trigger.", [](const P64HalfTrack& t) { return to_py_u64(t.strong); }},
        {"weak_pulses", "Pulses that sometimes do.", [](const P64HalfTrack& t) { return to_py_u64(t.weak); }},
        {"absent_pulses", "Pulses that never do.", [](const P64HalfTrack& t) { return to_py_u64(t.absent); }},
    },
    [](const P64HalfTrack& t) {
      // A half-track stored as 3 over 2 prints half_track=3/2 beside its raw index byte.
      return format_text("P64HalfTrack(index={}, half_track={}/{}, pulses={})", t.index, t.numerator, t.denominator,
                         t.pulses);
    },
};

// describe_p64 and write_p64 both produce this record, which nests P64HalfTrack records and lists
// the evidence as text.
RecordClass<P64Report> g_p64_report{
    classes::P64Report, "kolvatine.P64Report",
    "A P64 container as the adapter reads or writes one.",
    {
        {"format_id", "The container format's stable id.", [](const P64Report& r) { return to_py(r.format_id); }},
        {"format_name", "Its display name.", [](const P64Report& r) { return to_py(r.format_name); }},
        {"version", "The container's declared format version.", [](const P64Report& r) { return to_py_u64(r.version); }},
        {"write_protected", "The container's write-protect flag.",
         [](const P64Report& r) { return to_py_bool(r.write_protected); }},
        {"double_sided", "Whether it holds two sides.", [](const P64Report& r) { return to_py_bool(r.double_sided); }},
        {"profile_id", "The drive profile the container's own signature names.",
         [](const P64Report& r) { return to_py(r.profile_id); }},
        {"reference_clock_hz", "The frame that profile declares: its reference clock.",
         [](const P64Report& r) { return to_py_u64(r.reference_clock_hz); }},
        {"cycles_per_rotation", "And its cycles per rotation.",
         [](const P64Report& r) { return to_py_u64(r.cycles_per_rotation); }},
        {"half_tracks", "The half-tracks it holds.",
         [](const P64Report& r) { return make_record_list<P64HalfTrack, &g_p64_half_track>(r.half_tracks); }},
        {"declared_loss", "What the crossing does not carry, in the source's own terms.",
         [](const P64Report& r) { return declared_loss_list(r.declared_loss); }},
        {"evidence", "How the container was recognized and what the adapter claims of it.",
         [](const P64Report& r) { return text_list(r.evidence); }},
    },
    [](const P64Report& r) {
      // As with G64Report, the repr shows counts only.
      return format_text("P64Report(half_tracks={}, declared_loss={})", r.half_tracks.size(), r.declared_loss.size());
    },
};

// ---- the image ----

struct FluxImageHandle {
  // Made once at opening; answers after close.
  ImageSummary summary;
  // An empty optional means the image is closed. Every method and getter except inspect and repr
  // checks this before touching the image.
  std::optional<OpenFluxImage> open;
};

// Unlike FileSource, this handle holds its state by value, so handle_value is asked for
// FluxImageHandle directly.
FluxImageHandle& handle_of(PyObject* self) { return handle_value<FluxImageHandle>(self); }

// Every use of a closed image reports this same Io-category error.
PyObject* image_closed() { return raise_error(ErrorCategory::Io, nullptr, "image is closed"); }

// Runs `body(open image)` under shared access, refusing a closed image.
template <class F>
PyObject* with_open(PyObject* self, F&& body) {
  return with_access<Access::Shared>(self, [&]() -> PyObject* {
    FluxImageHandle& handle = handle_of(self);
    // The check runs inside the shared section, so a concurrent close, which needs exclusive
    // access, cannot empty the optional between the check and body.
    if (!handle.open) return image_closed();
    return body(*handle.open);
  });
}

// The record class is a template argument, so each report type gets its own instantiation. The
// value is moved into the new record rather than copied.
template <class T, RecordClass<T>* Class>
PyObject* record_or_raise(Result<T> result) {
  if (!result) return error_to_python(result.error());
  return make_record<T, Class>(std::move(*result));
}

PyObject* flux_image_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // No instance exists yet, so the type object itself is what guarded is given.
  return guarded(reinterpret_cast<PyObject*>(type), [&]() -> PyObject* {
    // The order matches the docstring's signature: path first, then cache_bytes, which may be
    // omitted.
    static const Param params[] = {{"path"}, {"cache_bytes", false, true}};
    PyObject* values[2];
    // Each failed extraction or conversion returns null at once, and the image is not opened.
    if (!extract_args("FluxImage", params, args, kwargs, values)) return nullptr;
    const auto path = arg_path(values[0], "path");
    if (!path) return nullptr;
    const auto cache = arg_cache_bytes(values[1]);
    if (!cache) return nullptr;
    Result<OpenFluxImage> open = open_flux_image(*path, *cache);
    // If opening fails, no handle is made and nothing is claimed.
    if (!open) return error_to_python(open.error());
    // The summary is computed here, once, before the handle exists; that is why inspect and repr
    // need no open image.
    ImageSummary summary = summarize_image(open->image);
    // The open image moves into the handle, which owns the claim from here until drop.
    return make_handle(type, FluxImageHandle{std::move(summary), std::move(*open)});
  });
}

// The path argument of a writing method, converted before the closed check.
template <class F>
PyObject* with_destination(PyObject* self, PyObject* args, PyObject* kwargs, const char* name, F&& body) {
  return with_access<Access::Shared>(self, [&]() -> PyObject* {
    static const Param params[] = {{"path"}};
    PyObject* values[1];
    // The name parameter is only used by extract_args, presumably to label argument errors.
    if (!extract_args(name, params, args, kwargs, values)) return nullptr;
    const auto path = arg_path(values[0], "path");
    if (!path) return nullptr;
    FluxImageHandle& handle = handle_of(self);
    if (!handle.open) return image_closed();
    // The body receives the image itself, not the OpenFluxImage, so writers see neither the path
    // nor the access mode.
    return body(handle.open->image, *path);
  });
}

PyObject* inspect(PyObject* self, PyObject*) {
  // No closed check is made here; the summary outlives close.
  return with_access<Access::Shared>(
      self, [&] { return make_record<ImageSummary, &g_flux_image_report>(handle_of(self).summary); });
}

PyObject* write(PyObject* self, PyObject* args, PyObject* kwargs) {
  // A failed write comes back as an error Result, which record_or_raise raises.
  return with_destination(self, args, kwargs, "write", [](const PhysicalDiskImage& image, const std::string& path) {
    return record_or_raise<FluxWriteReport, &g_flux_write_report>(write_physical_disk_artifact(image, path));
  });
}

// The trailing underscore keeps this wrapper from hiding the core describe_d64 function. Without
// it, unqualified lookup of the call below would find the wrapper first and never reach the core
// function.
PyObject* describe_d64_(PyObject* self, PyObject*) {
  return with_open(self, [](OpenFluxImage& open) {
    return record_or_raise<D64Report, &g_d64_report>(describe_d64(open.image));
  });
}

// The path is parsed and checked before the render, through with_destination.
PyObject* write_d64(PyObject* self, PyObject* args, PyObject* kwargs) {
  return with_destination(self, args, kwargs, "write_d64", [](const PhysicalDiskImage& image, const std::string& path) {
    return record_or_raise<D64Report, &g_d64_report>(write_d64_file(image, path));
  });
}

// The underscore has the same purpose as in describe_d64_: it leaves describe_g64 reachable for
// the call inside.
PyObject* describe_g64_(PyObject* self, PyObject*) {
  return with_open(self, [](OpenFluxImage& open) {
    return record_or_raise<G64Report, &g_g64_report>(describe_g64(open.image));
  });
}

PyObject* write_g64(PyObject* self, PyObject* args, PyObject* kwargs) {
  return with_destination(self, args, kwargs, "write_g64", [](const PhysicalDiskImage& image, const std::string& path) {
    return record_or_raise<G64Report, &g_g64_report>(write_g64_file(image, path));
  });
}

// The underscore again keeps the core describe_p64 visible to the call below.
PyObject* describe_p64_(PyObject* self, PyObject*) {
  return with_open(self, [](OpenFluxImage& open) {
    return record_or_raise<P64Report, &g_p64_report>(describe_p64(open.image));
  });
}

PyObject* write_p64(PyObject* self, PyObject* args, PyObject* kwargs) {
  return with_destination(self, args, kwargs, "write_p64", [](const PhysicalDiskImage& image, const std::string& path) {
    return record_or_raise<P64Report, &g_p64_report>(write_p64_file(image, path));
  });
}

PyObject* materialize_bitstream(PyObject* self, PyObject* args, PyObject* kwargs) {
  return with_access<Access::Shared>(self, [&]() -> PyObject* {
    // The cache size is given per call, separately from the one passed when opening.
    static const Param params[] = {{"cache_bytes", false, true}};
    PyObject* values[1];
    if (!extract_args("materialize_bitstream", params, args, kwargs, values)) return nullptr;
    const auto cache = arg_cache_bytes(values[0]);
    // The argument is converted before the closed check, as in with_destination.
    if (!cache) return nullptr;
    FluxImageHandle& handle = handle_of(self);
    if (!handle.open) return image_closed();
    Result<std::shared_ptr<const Bitstream>> layer = materialize_image_bitstream(handle.open->image, *cache);
    if (!layer) return error_to_python(layer.error());
    // The reference must be taken before the shared pointer is moved into the provider, because
    // *layer is empty after the move.
    const Bitstream& bitstream = **layer;
    return make_bitstream(bitstream, BitstreamProvider{std::move(*layer)});
  });
}

// Drops the image: the claim lapses and the private backing goes with it.
void drop(FluxImageHandle& handle) {
  // A second close or __exit__ finds the optional empty and returns, so dropping twice does
  // nothing.
  if (!handle.open) return;
  // The image is closed while still held, and the optional is reset only afterwards, so later
  // checks see the image as closed.
  close_flux_image(*handle.open);
  handle.open.reset();
}

PyObject* close(PyObject* self, PyObject*) {
  // Exclusive access waits out any shared-access method that is running, so no reader holds the
  // image while it is dropped.
  return with_access<Access::Exclusive>(self, [&]() -> PyObject* {
    drop(handle_of(self));
    return none();
  });
}

PyObject* enter(PyObject* self, PyObject*) {
  return with_access<Access::Shared>(self, [&]() -> PyObject* {
    // A returned object needs its own reference, so self is increfed before it goes back as the
    // with target.
    Py_INCREF(self);
    return self;
  });
}

PyObject* exit_(PyObject* self, PyObject* args, PyObject* kwargs) {
  return with_access<Access::Exclusive>(self, [&]() -> PyObject* {
    // The three exception arguments are parsed only to check the call's shape; their values are
    // ignored.
    static const Param params[] = {{"_exception_type"}, {"_exception"}, {"_traceback"}};
    PyObject* values[3];
    if (!extract_args("__exit__", params, args, kwargs, values)) return nullptr;
    drop(handle_of(self));
    // Returning False lets any exception raised in the with block propagate.
    Py_RETURN_FALSE;
  });
}

PyObject* flux_image_repr(PyObject* self) {
  return with_access<Access::Shared>(self, [&] {
    // Like inspect, this reads only the summary, so a closed image still has a repr.
    const ImageSummary& summary = handle_of(self).summary;
    return to_py(format_text("FluxImage(form_factor={}, orbits={})", quote_text(summary.form_factor),
                             summary.orbits.size()));
  });
}

template <class F>
PyObject* open_figure(PyObject* self, F&& figure) {
  // This exists only so the getters share with_open's closed check.
  return with_open(self, [&](OpenFluxImage& open) { return figure(open); });
}

// These functions take keywords, but PyMethodDef stores a PyCFunction. The cast goes through
// void(*)() to convert between function pointer types, and METH_KEYWORDS makes Python call them
// with three arguments.
#define KV_METHOD(NAME, FN, DOC) \
  { NAME, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&FN)), METH_VARARGS | METH_KEYWORDS, DOC }

// describe methods take no arguments and write nothing; each write method takes a path and returns
// the same report type as its describe method.
PyMethodDef g_methods[] = {
    {"inspect", &inspect, METH_NOARGS,
     "inspect($self)\n--\n\nThe image as it stands: its form factor, holes, surfaces, orbits and provenance."},
    KV_METHOD("write", write,
              "write($self, path)\n--\n\n"
              "Writes the image as a new `.kolvatine` artifact at `path`, never over anything already there."),
    {"describe_d64", &describe_d64_, METH_NOARGS,
     "describe_d64($self)\n--\n\nWhat a d64 rendition would carry and lose. Read it before writing: the write adds "
     "nothing to the account."},
    KV_METHOD("write_d64", write_d64,
              "write_d64($self, path)\n--\n\nRenders the d64 and puts it in place as a new file at `path`."),
    {"describe_g64", &describe_g64_, METH_NOARGS,
     "describe_g64($self)\n--\n\nWhat a g64 rendition would carry and lose; nothing is written."},
    KV_METHOD("write_g64", write_g64,
              "write_g64($self, path)\n--\n\nRenders the g64 and puts it in place as a new file at `path`."),
    {"describe_p64", &describe_p64_, METH_NOARGS,
     "describe_p64($self)\n--\n\nWhat a P64 written from the image would carry and lose; nothing is written."},
    KV_METHOD("write_p64", write_p64,
              "write_p64($self, path)\n--\n\nWrites the image's projection onto the 1541's circle as a new P64 at "
              "`path`."),
    KV_METHOD("materialize_bitstream", materialize_bitstream,
              "materialize_bitstream($self, *, cache_bytes=None)\n--\n\n"
              "Clocks the image's projection onto the 1541's circle through that drive's read channel into a new\n"
              "Bitstream. The image carries no clock: a cell length belongs to a recording, never to the image."),
    {"close", &close, METH_NOARGS, "close($self)\n--\n\nReleases the claim and discards the private storage."},
    {"__enter__", &enter, METH_NOARGS, "__enter__($self)\n--\n\n"},
    KV_METHOD("__exit__", exit_,
              "__exit__($self, _exception_type, _exception, _traceback)\n--\n\nCloses the image."),
    {nullptr, nullptr, 0, nullptr},
};

#undef KV_METHOD

// Every getter goes through open_figure, so even the constant format_id and format_name raise once
// the image is closed.
PyGetSetDef g_getset[] = {
    {"path", [](PyObject* self, void*) { return open_figure(self, [](OpenFluxImage& o) { return to_py(o.path); }); },
     nullptr, "The artifact the image was opened from.", nullptr},
    {"format_id",
     [](PyObject* self, void*) { return open_figure(self, [](OpenFluxImage&) { return to_py(kFluxImageFormatId); }); },
     nullptr, "\"kolvatine\".", nullptr},
    {"format_name",
     [](PyObject* self, void*) { return open_figure(self, [](OpenFluxImage&) { return to_py(kFluxImageFormatName); }); },
     nullptr, "\"Kolvatine physical disk image\".", nullptr},
    {"access_mode",
     [](PyObject* self, void*) {
       return open_figure(self, [](OpenFluxImage& o) {
         // ReadOnly maps to "read-only", and every other mode maps to "read-write".
         return to_py(o.access == AccessMode::ReadOnly ? "read-only" : "read-write");
       });
     },
     nullptr, "The mode the deny-write claim was obtained in: \"read-only\".", nullptr},
    {"backing_bytes",
     [](PyObject* self, void*) {
       // This is the full length of the private backing, not how much of it is resident.
       return open_figure(self, [](OpenFluxImage& o) { return to_py_u64(o.image.backing.length); });
     },
     nullptr, "Bytes of private storage the decoded points occupy.", nullptr},
    {"resident_bytes",
     [](PyObject* self, void*) {
       // This is measured at each call, so successive reads can differ.
       return open_figure(self, [](OpenFluxImage& o) { return to_py_u64(image_resident_bytes(o.image)); });
     },
     nullptr, "How much of the private storage is resident now; the points are never held whole.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

PyTypeObject* create_flux_image_type(PyObject* module) {
  // Only this handle type gets a constructor and a method table; the record types below are
  // read-only records.
  return create_handle_type(module, HandleSpec{"kolvatine.FluxImage",
                                               "FluxImage(path, *, cache_bytes=None)\n--\n\n"
                                               "One kolvatine image, opened from a `.kolvatine` artifact.\n\n"
                                               "Opening claims the file, so that writes are denied to every other "
                                               "process, decodes the\nwhole image once into private storage, and "
                                               "holds the claim until the image is closed.",
                                               g_methods, g_getset, &flux_image_new, &flux_image_repr});
}

PyTypeObject* create_flux_image_report_type(PyObject* module) {
  // Each create function passes the same RecordClass global that make_record uses, so the type
  // built here is the one record results are made as.
  return create_record_type<ImageSummary, &g_flux_image_report>(module);
}
PyTypeObject* create_flux_hole_type(PyObject* module) { return create_record_type<ImageHole, &g_flux_hole>(module); }
PyTypeObject* create_flux_orbit_type(PyObject* module) { return create_record_type<OrbitSummary, &g_flux_orbit>(module); }
PyTypeObject* create_flux_write_report_type(PyObject* module) {
  return create_record_type<FluxWriteReport, &g_flux_write_report>(module);
}
PyTypeObject* create_d64_report_type(PyObject* module) { return create_record_type<D64Report, &g_d64_report>(module); }
PyTypeObject* create_d64_block_type(PyObject* module) { return create_record_type<D64Block, &g_d64_block>(module); }
PyTypeObject* create_g64_report_type(PyObject* module) { return create_record_type<G64Report, &g_g64_report>(module); }
PyTypeObject* create_g64_half_track_type(PyObject* module) {
  return create_record_type<G64HalfTrack, &g_g64_half_track>(module);
}
PyTypeObject* create_p64_report_type(PyObject* module) { return create_record_type<P64Report, &g_p64_report>(module); }
PyTypeObject* create_p64_half_track_type(PyObject* module) {
  return create_record_type<P64HalfTrack, &g_p64_half_track>(module);
}

}  // namespace kolvatine::py
