// The Bitstream, Bytestream and LocationBytes handles. Each keeps a snapshot of the report its
// layer had when the handle was minted (inspect and the text forms read only that) and a
// provider through which every live question finds the layer again: a session's medium, under
// the session lock, or a layer the handle owns.
#include "python/classes/flux_layers.hpp"

#include "common/format_text.hpp"
#include "common/quote.hpp"
#include "flux/ladder/flux_ladder.hpp"
#include "python/classes/class_slots.hpp"
#include "python/classes/declared_loss.hpp"
#include "python/classes/c1541_sectors.hpp"
#include "python/classes/ibm_sectors.hpp"
#include "python/frame/args.hpp"
#include "python/frame/convert.hpp"
#include "python/frame/handle.hpp"
#include "python/frame/record.hpp"
#include "session/medium_verbs.hpp"

namespace kolvatine::py {

namespace {

// ---- snapshots and records ----

struct BitstreamSnapshot {
  std::string profile_id;
  std::string profile_name;
  std::uint32_t profile_version = 0;
  std::uint64_t reference_clock_hz = 0;
  std::uint64_t cycles_per_rotation = 0;
  std::vector<BitstreamLocationRow> locations;
  LossAccount declared_loss;
  std::vector<std::string> evidence;
};

// The braced list follows BitstreamSnapshot's member order. If either side is reordered, values
// move silently between members of the same type, such as profile_id and profile_name or the two
// uint64 clock figures. Note that locations is taken from b.report, declared_loss from b.loss and
// evidence from b.provenance.
BitstreamSnapshot snapshot_of(const Bitstream& b) {
  return {b.profile_id, b.profile_name, b.profile_version, b.reference_clock_hz, b.cycles_per_rotation,
          b.report,     b.loss,         b.provenance};
}

struct BytestreamSnapshot {
  std::string profile_id;
  std::string codec_id;
  std::string codec_name;
  std::uint32_t symbol_bits = 0;
  std::uint32_t data_bits = 0;
  std::uint32_t symbols_per_byte = 0;
  std::vector<BytestreamLocationRow> locations;
  LossAccount declared_loss;
  std::vector<std::string> evidence;
};

// The values are positional, as in the Bitstream overload. symbol_bits, data_bits and
// symbols_per_byte are all uint32, so a reordering here would still compile and would swap their
// meanings without any warning.
BytestreamSnapshot snapshot_of(const Bytestream& b) {
  return {b.profile_id, b.codec_id, b.codec_name, b.symbol_bits, b.data_bits, b.symbols_per_byte,
          b.report,     b.loss,     b.provenance};
}

// An empty side becomes Python None and a stated side becomes an int. Both location record classes
// use this for their `surface` field.
PyObject* surface_of(const std::optional<std::uint64_t>& side) { return to_py_optional_u64(side); }

// Each entry pairs a Python attribute name and docstring with a getter that converts one row field
// to a new Python object. The final lambda supplies the repr. This global must be defined before
// g_bitstream_report, whose `locations` getter names it as a template argument.
RecordClass<BitstreamLocationRow> g_bitstream_location{
    classes::BitstreamLocation, "kolvatine.BitstreamLocation",
    "One location the bitstream holds, and what the channel resolved there.\n\n"
    "Every field is an observation: a count, a cell, a run, a remainder. Nothing here names a byte.",
    {
        {"half_track_numerator", "The family half-track this addresses, as an exact ratio.",
         [](const BitstreamLocationRow& r) { return to_py_u64(r.position_numerator); }},
        {"half_track_denominator", "The ratio's denominator (above zero).",
         [](const BitstreamLocationRow& r) { return to_py_u64(r.position_denominator); }},
        {"surface", "The side the location states, or None where it states none.",
         [](const BitstreamLocationRow& r) { return surface_of(r.side); }},
        {"zone", "Which declared density zone supplied the cell.",
         [](const BitstreamLocationRow& r) { return to_py_u64(r.zone); }},
        {"cell_cycles_numerator", "The cell, in reference-clock cycles, exactly.",
         [](const BitstreamLocationRow& r) { return to_py_u64(r.cell_numerator); }},
        {"cell_cycles_denominator", "The cell's denominator.",
         [](const BitstreamLocationRow& r) { return to_py_u64(r.cell_denominator); }},
        {"cells", "How many cells the location holds.", [](const BitstreamLocationRow& r) { return to_py_u64(r.cells); }},
        {"one_bits", "How many of them are one bits.", [](const BitstreamLocationRow& r) { return to_py_u64(r.one_bits); }},
        {"recorded_bits", "Bits the medium recorded, and bits a declared rule resolved. They sum to `cells`.",
         [](const BitstreamLocationRow& r) { return to_py_u64(r.recorded_bits); }},
        {"resolved_bits", "Bits a declared rule resolved.",
         [](const BitstreamLocationRow& r) { return to_py_u64(r.resolved_bits); }},
        {"short_cells", "The layer's count of short cells at this location.",
         [](const BitstreamLocationRow& r) { return to_py_u64(r.short_cells); }},
        {"longest_zero_run", "The longest run of zero bits at this location.",
         [](const BitstreamLocationRow& r) { return to_py_u64(r.longest_zero_run); }},
        {"wrap_slack_numerator",
         "What is left of the circle after the last whole cell, in reference-clock cycles, over "
         "`cell_cycles_denominator`.",
         [](const BitstreamLocationRow& r) { return to_py_u64(r.wrap_slack); }},
    },
    [](const BitstreamLocationRow& r) {
      // The repr shows only position, zone and cell count. For example, a row at 3/2 in zone 1
      // with 6400 cells prints as BitstreamLocation(half_track=3/2, zone=1, cells=6400).
      return format_text("BitstreamLocation(half_track={}/{}, zone={}, cells={})", r.position_numerator,
                         r.position_denominator, r.zone, r.cells);
    },
};

// The record wraps a BitstreamSnapshot, so every field reads the values copied when the handle was
// minted, not the live layer.
RecordClass<BitstreamSnapshot> g_bitstream_report{
    classes::BitstreamReport, "kolvatine.BitstreamReport", "What one medium-to-bitstream transition produced.",
    {
        {"profile_id", "The drive profile's stable id.", [](const BitstreamSnapshot& r) { return to_py(r.profile_id); }},
        {"profile_name", "The drive profile's display name.",
         [](const BitstreamSnapshot& r) { return to_py(r.profile_name); }},
        {"profile_version", "The drive profile's declared version.",
         [](const BitstreamSnapshot& r) { return to_py_u64(r.profile_version); }},
        {"reference_clock_hz", "The profile's reference clock in Hz.",
         [](const BitstreamSnapshot& r) { return to_py_u64(r.reference_clock_hz); }},
        {"cycles_per_rotation", "Reference-clock cycles in one rotation of the profile's circle.",
         [](const BitstreamSnapshot& r) { return to_py_u64(r.cycles_per_rotation); }},
        {"locations", "One BitstreamLocation per location the bitstream holds, in location order.",
         [](const BitstreamSnapshot& r) {
           // This builds a Python list with one BitstreamLocation record per snapshot row, in the
           // snapshot's order. The template argument ties each element to g_bitstream_location.
           return make_record_list<BitstreamLocationRow, &g_bitstream_location>(r.locations);
         }},
        {"declared_loss", "Everything the bitstream does not carry of the medium beneath it.",
         [](const BitstreamSnapshot& r) { return declared_loss_list(r.declared_loss); }},
        {"evidence", "The channel that produced the bitstream, then the policy that produced the medium beneath it.",
         [](const BitstreamSnapshot& r) { return text_list(r.evidence); }},
    },
    [](const BitstreamSnapshot& r) {
      // The repr reports counts only. declared_loss.size() is the number of entries in the
      // LossAccount, not a byte figure.
      return format_text("BitstreamReport(locations={}, declared_loss={})", r.locations.size(), r.declared_loss.size());
    },
};

// This mirrors g_bitstream_location for the bytestream rung. It is defined ahead of
// g_bytestream_report for the same reason: that report's `locations` getter names it.
RecordClass<BytestreamLocationRow> g_bytestream_location{
    classes::BytestreamLocation, "kolvatine.BytestreamLocation", "One location the bytestream holds.",
    {
        {"half_track_numerator", "The location's position in the family's own track numbering, as an exact ratio.",
         [](const BytestreamLocationRow& r) { return to_py_u64(r.position_numerator); }},
        {"half_track_denominator", "The ratio's denominator (above zero).",
         [](const BytestreamLocationRow& r) { return to_py_u64(r.position_denominator); }},
        {"surface", "The side the location states, or None where it states none.",
         [](const BytestreamLocationRow& r) { return surface_of(r.side); }},
        {"bytes", "Framed bytes at this location.", [](const BytestreamLocationRow& r) { return to_py_u64(r.bytes); }},
        {"resolved_bytes", "Framed bytes that resolved to a value.",
         [](const BytestreamLocationRow& r) { return to_py_u64(r.resolved_bytes); }},
        {"unassigned_groups", "Groups holding a pattern the family's table does not assign.",
         [](const BytestreamLocationRow& r) { return to_py_u64(r.unassigned_groups); }},
        {"alignments",
         "How many times framing was established on the family's landmark. It says where bytes begin and nothing "
         "about what they are.",
         [](const BytestreamLocationRow& r) { return to_py_u64(r.alignments); }},
        {"longest_landmark_bits", "The longest landmark run at this location, in bits.",
         [](const BytestreamLocationRow& r) { return to_py_u64(r.longest_landmark_bits); }},
        {"unframed_bits", "Bits that fell outside every frame.",
         [](const BytestreamLocationRow& r) { return to_py_u64(r.unframed_bits); }},
    },
    [](const BytestreamLocationRow& r) {
      // For example, a row at 36/2 holding 7692 framed bytes prints as
      // BytestreamLocation(half_track=36/2, bytes=7692).
      return format_text("BytestreamLocation(half_track={}/{}, bytes={})", r.position_numerator,
                         r.position_denominator, r.bytes);
    },
};

RecordClass<BytestreamSnapshot> g_bytestream_report{
    classes::BytestreamReport, "kolvatine.BytestreamReport", "What one bitstream-to-bytestream transition produced.",
    {
        {"profile_id", "The drive profile's stable id.", [](const BytestreamSnapshot& r) { return to_py(r.profile_id); }},
        {"codec_id", "The stable id of the group code that framed the bytes.",
         [](const BytestreamSnapshot& r) { return to_py(r.codec_id); }},
        {"codec_name", "The group code's display name.", [](const BytestreamSnapshot& r) { return to_py(r.codec_name); }},
        {"symbol_bits", "Channel bits per recorded symbol.",
         [](const BytestreamSnapshot& r) { return to_py_u64(r.symbol_bits); }},
        {"data_bits", "Data bits each symbol carries.", [](const BytestreamSnapshot& r) { return to_py_u64(r.data_bits); }},
        {"symbols_per_byte", "Symbols that make one byte.",
         [](const BytestreamSnapshot& r) { return to_py_u64(r.symbols_per_byte); }},
        {"locations", "One BytestreamLocation per location, in location order.",
         [](const BytestreamSnapshot& r) {
           // One BytestreamLocation record per snapshot row, with order preserved.
           return make_record_list<BytestreamLocationRow, &g_bytestream_location>(r.locations);
         }},
        {"declared_loss", "What the bytestream does not carry of the bitstream beneath it.",
         [](const BytestreamSnapshot& r) { return declared_loss_list(r.declared_loss); }},
        {"evidence", "The statements of how the bytestream was produced.",
         [](const BytestreamSnapshot& r) { return text_list(r.evidence); }},
    },
    [](const BytestreamSnapshot& r) {
      // codec_id passes through quote_text, so the repr shows it as a quoted string, while the
      // location count appears as a bare number.
      return format_text("BytestreamReport(codec_id={}, locations={})", quote_text(r.codec_id), r.locations.size());
    },
};

// ---- providers ----

// Finds the layer again and runs `body(layer)`: under the session lock for a medium's layer,
// with no lock for an owned one.
template <class T, class Layer, class Find, class F>
Result<T> on_layer(const std::variant<SessionLayer, std::shared_ptr<const Layer>>& provider, const char* released,
                   Find&& find, F&& body) {
  // For an owned layer, body runs directly and takes no lock. The shared_ptr held in the provider
  // keeps the layer alive for the whole call.
  if (const auto* owned = std::get_if<std::shared_ptr<const Layer>>(&provider)) return body(**owned);
  // The only other alternative was handled above, so std::get cannot throw here.
  const SessionLayer& at = std::get<SessionLayer>(provider);
  // Finding the medium, finding its layer and running body all happen under a single hold of the
  // session lock. This means body works on the same layer the lookup found.
  return locked(at.session, [&](SessionPools& pools) -> Result<T> {
    PooledMedium* pooled = find_medium(pools, at.media_id);
    // A media id that is no longer in the pools means the medium was released. The caller's
    // `released` text becomes a NotFound error instead of a null dereference.
    if (!pooled) return fail_io(ErrorCategory::NotFound, released);
    // find may refuse on its own, and KV_TRY returns that error out of the locked lambda. The
    // local shared_ptr keeps the layer alive while body runs.
    const std::shared_ptr<const Layer> layer = KV_TRY(find(*pooled));
    return body(*layer);
  });
}

template <class T, class F>
Result<T> on_bitstream(const BitstreamProvider& provider, F&& body) {
  // medium_bitstream is the find step, so a session-held handle reaches the medium's current
  // bitstream on every call.
  return on_layer<T, Bitstream>(provider, "the medium this bitstream reads was released", &medium_bitstream,
                                std::forward<F>(body));
}

template <class T, class F>
Result<T> on_bytestream(const BytestreamProvider& provider, F&& body) {
  // medium_bytestream is the find step, which gives bytestream handles and LocationBytes the same
  // released-medium refusal.
  return on_layer<T, Bytestream>(provider, "the medium this bytestream reads was released", &medium_bytestream,
                                 std::forward<F>(body));
}

// On error, this raises the core error as a Python exception and returns its result (nullptr on
// failure). Otherwise it returns a new int.
PyObject* u64_or_raise(const Result<std::uint64_t>& value) {
  if (!value) return raise_core(value.error());
  return to_py_u64(*value);
}

// The only parameter accepted is cache_bytes. An empty result means argument extraction or
// arg_cache_bytes failed, and callers then return nullptr without raising anything themselves.
std::optional<std::uint64_t> cache_bytes_only(const char* name, PyObject* args, PyObject* kwargs) {
  static const Param params[] = {{"cache_bytes", false, true}};
  PyObject* values[1];
  if (!extract_args(name, params, args, kwargs, values)) return std::nullopt;
  return arg_cache_bytes(values[0]);
}

// Casting through void(*)() turns the three-argument function into the PyCFunction pointer
// CPython's table expects. The METH_VARARGS | METH_KEYWORDS flag makes CPython call it with args
// and kwargs, matching its real signature.
#define KV_METHOD(NAME, FN, DOC) \
  { NAME, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&FN)), METH_VARARGS | METH_KEYWORDS, DOC }

// ---- Bitstream ----

struct BitstreamHandle {
  // This is the report as it stood at mint time. It is never refreshed, so inspect and repr need
  // neither the lock nor the medium.
  std::shared_ptr<const BitstreamSnapshot> report;
  // This is consulted on every live figure and on materialize_bytestream. Each time it either
  // re-finds the session's medium or uses the owned layer.
  BitstreamProvider provider;
};

BitstreamHandle& bitstream_of(PyObject* self) { return handle_value<BitstreamHandle>(self); }

template <class F>
PyObject* bitstream_figure(PyObject* self, F&& figure) {
  return with_access<Access::Shared>(self, [&]() -> PyObject* {
    return u64_or_raise(on_bitstream<std::uint64_t>(bitstream_of(self).provider,
                                                    [&](const Bitstream& b) -> Result<std::uint64_t> { return figure(b); }));
  });
}

// Every setter is nullptr, so these attributes are read-only. The all-null entry at the end is the
// sentinel CPython uses to find the table's end.
PyGetSetDef g_bitstream_getset[] = {
    {"location_count",
     [](PyObject* self, void*) { return bitstream_figure(self, [](const Bitstream& b) { return b.layer.location_count(); }); },
     nullptr, "How many locations the bitstream claims.", nullptr},
    {"backing_bytes",
     [](PyObject* self, void*) { return bitstream_figure(self, [](const Bitstream& b) { return b.layer.backing_bytes(); }); },
     nullptr, "Bytes the layer's private backing holds.", nullptr},
    {"resident_bytes",
     [](PyObject* self, void*) { return bitstream_figure(self, [](const Bitstream& b) { return b.layer.resident_bytes(); }); },
     nullptr, "Bytes of that backing currently resident in the layer's cache.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// This reads only the stored snapshot and never the provider. It therefore needs no session lock
// and keeps answering after the medium is released.
PyObject* bitstream_inspect(PyObject* self, PyObject* args, PyObject* kwargs) {
  return with_access<Access::Shared>(self, [&]() -> PyObject* {
    if (!no_args("inspect", args, kwargs)) return nullptr;
    return make_record<BitstreamSnapshot, &g_bitstream_report>(*bitstream_of(self).report);
  });
}

PyObject* bitstream_materialize_bytestream(PyObject* self, PyObject* args, PyObject* kwargs) {
  return with_access<Access::Shared>(self, [&]() -> PyObject* {
    // Arguments are parsed before any layer lookup. A bad cache_bytes is therefore refused without
    // ever taking the session lock.
    const auto cache_bytes = cache_bytes_only("materialize_bytestream", args, kwargs);
    if (!cache_bytes) return nullptr;
    // For a session-held bitstream, materialization runs inside the session lock while the source
    // layer is held.
    auto made = on_bitstream<std::shared_ptr<const Bytestream>>(
        bitstream_of(self).provider, [&](const Bitstream& b) { return materialize_bytestream_by_profile(b, *cache_bytes); });
    if (!made) return raise_core(made.error());
    // This reference is taken before ownership moves. The Bytestream stays alive because its
    // shared_ptr moves into the new handle's provider, so the new handle owns the layer and does
    // not depend on a session.
    const Bytestream& layer = **made;
    return make_bytestream(layer, std::move(*made));
  });
}

// This table is null-terminated like the getset table. Each row reuses KV_METHOD, so every method
// receives both args and kwargs.
PyMethodDef g_bitstream_methods[] = {
    KV_METHOD("inspect", bitstream_inspect,
              "inspect($self)\n--\n\n"
              "The transition that produced this bitstream and everything it does not carry of the medium beneath it."),
    KV_METHOD("materialize_bytestream", bitstream_materialize_bytestream,
              "materialize_bytestream($self, *, cache_bytes=None)\n--\n\n"
              "Frames this bitstream through its drive profile's codec into a new bytestream this object's caller\n"
              "owns; the medium's own bytestream is not it."),
    {nullptr, nullptr, 0, nullptr},
};

// The count comes from the snapshot, so repr never touches the session.
PyObject* bitstream_repr(PyObject* self) {
  return guarded(self, [&] {
    return to_py(format_text("Bitstream(locations={})", bitstream_of(self).report->locations.size()));
  });
}

// ---- LocationBytes ----

struct LocationBytesHandle {
  // This is a copy of the parent bytestream handle's provider. Reads through it re-find the same
  // layer, either through the same session and media id or through the same owned shared_ptr.
  BytestreamProvider provider;
  // This is the framed byte count measured when location() created the handle. Later reads check
  // spans against the live location instead.
  std::uint64_t bytes = 0;
  std::uint32_t track = 0;
};

LocationBytesHandle& location_bytes_of(PyObject* self) { return handle_value<LocationBytesHandle>(self); }

PyGetSetDef g_location_bytes_getset[] = {
    {"bytes",
     [](PyObject* self, void*) {
       // These getters read the stored numbers with no layer lookup, so they keep answering after
       // the medium is released.
       return with_access<Access::Shared>(self, [&] { return to_py_u64(location_bytes_of(self).bytes); });
     },
     nullptr, "How many framed bytes this location holds.", nullptr},
    {"track",
     [](PyObject* self, void*) {
       return with_access<Access::Shared>(self, [&] { return to_py_u64(location_bytes_of(self).track); });
     },
     nullptr, "The whole track this location addresses, in the family's own numbering.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* location_bytes_read_at_m(PyObject* self, PyObject* args, PyObject* kwargs) {
  return with_access<Access::Shared>(self, [&]() -> PyObject* {
    // Two required parameters. Both must convert to uint64 before any lookup happens.
    static const Param params[] = {{"offset"}, {"length"}};
    PyObject* values[2];
    if (!extract_args("read_at", params, args, kwargs, values)) return nullptr;
    const auto offset = arg_u64(values[0], "offset");
    if (!offset) return nullptr;
    const auto length = arg_u64(values[1], "length");
    if (!length) return nullptr;
    const LocationBytesHandle& h = location_bytes_of(self);
    auto read = on_bytestream<std::vector<std::uint8_t>>(
        h.provider, [&](const Bytestream& b) -> Result<std::vector<std::uint8_t>> {
          // The location is re-derived from the live bytestream on every read rather than kept
          // from creation time.
          const LocationBytes location = KV_TRY(bytestream_location(b, h.track, 1));
          // The span is judged before a buffer of its length exists.
          KV_CHECK(check_location_bytes_span(location, *offset, *length));
          // The buffer's length is exactly `length`. It is only sized after the span check above
          // has passed.
          std::vector<std::uint8_t> buffer(static_cast<std::size_t>(*length));
          // A read either fills the whole buffer or returns an error, which KV_CHECK passes out of
          // the lambda. This is why the buffer is returned as is on success.
          KV_CHECK(location_bytes_read_at(location, *offset, buffer));
          return buffer;
        });
    if (!read) return raise_core(read.error());
    // The vector becomes a Python bytes object of the same length.
    return bytes_of(*read);
  });
}

// One method. The attributes come from g_location_bytes_getset.
PyMethodDef g_location_bytes_methods[] = {
    KV_METHOD("read_at", location_bytes_read_at_m,
              "read_at($self, offset, length)\n--\n\n"
              "Exactly `length` framed bytes from `offset`, numbered from the location's first framed byte; a read\n"
              "is whole or refused, never short, and no value is invented."),
    {nullptr, nullptr, 0, nullptr},
};

// This uses the stored track and byte count, so repr needs no lookup.
PyObject* location_bytes_repr(PyObject* self) {
  return guarded(self, [&] {
    const LocationBytesHandle& h = location_bytes_of(self);
    return to_py(format_text("LocationBytes(track={}, bytes={})", h.track, h.bytes));
  });
}

// ---- Bytestream ----

struct BytestreamHandle {
  // This is fixed at mint time, exactly as in BitstreamHandle.
  std::shared_ptr<const BytestreamSnapshot> report;
  BytestreamProvider provider;
};

BytestreamHandle& bytestream_of(PyObject* self) { return handle_value<BytestreamHandle>(self); }

template <class F>
PyObject* bytestream_figure(PyObject* self, F&& figure) {
  // This is the bytestream counterpart of bitstream_figure: shared access, re-find the layer, then
  // return an int or raise.
  return with_access<Access::Shared>(self, [&]() -> PyObject* {
    return u64_or_raise(on_bytestream<std::uint64_t>(
        bytestream_of(self).provider, [&](const Bytestream& b) -> Result<std::uint64_t> { return figure(b); }));
  });
}

PyGetSetDef g_bytestream_getset[] = {
    {"location_count",
     [](PyObject* self, void*) { return bytestream_figure(self, [](const Bytestream& b) { return b.layer.location_count(); }); },
     nullptr, "How many locations the bytestream resolves.", nullptr},
    {"backing_bytes",
     [](PyObject* self, void*) { return bytestream_figure(self, [](const Bytestream& b) { return b.layer.backing_bytes(); }); },
     nullptr, "Bytes of the layer's private backing.", nullptr},
    {"resident_bytes",
     [](PyObject* self, void*) { return bytestream_figure(self, [](const Bytestream& b) { return b.layer.resident_bytes(); }); },
     nullptr, "Bytes of that backing resident in the layer's cache.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// As with Bitstream.inspect, this uses only the stored snapshot and never touches the provider.
PyObject* bytestream_inspect(PyObject* self, PyObject* args, PyObject* kwargs) {
  return with_access<Access::Shared>(self, [&]() -> PyObject* {
    if (!no_args("inspect", args, kwargs)) return nullptr;
    return make_record<BytestreamSnapshot, &g_bytestream_report>(*bytestream_of(self).report);
  });
}

// location(track) checks that the track resolves and records its framed byte count. It then mints
// a LocationBytes handle that carries a copy of this handle's provider.
PyObject* bytestream_location_m(PyObject* self, PyObject* args, PyObject* kwargs) {
  return with_access<Access::Shared>(self, [&]() -> PyObject* {
    static const Param params[] = {{"track"}};
    PyObject* values[1];
    if (!extract_args("location", params, args, kwargs, values)) return nullptr;
    const auto track = arg_u32(values[0], "track");
    if (!track) return nullptr;
    const BytestreamHandle& h = bytestream_of(self);
    auto bytes = on_bytestream<std::uint64_t>(h.provider, [&](const Bytestream& b) -> Result<std::uint64_t> {
      // size() is the location's framed byte count. For example, a track holding 7692 framed bytes
      // gives a handle whose `bytes` is 7692.
      return KV_TRY(bytestream_location(b, *track, 1)).size();
    });
    if (!bytes) return raise_core(bytes.error());
    // The handle keeps only the provider, the count and the track, not the location. Later read_at
    // calls therefore find the location again.
    return make_handle(module_class(classes::LocationBytes), LocationBytesHandle{h.provider, *bytes, *track});
  });
}

// The recognition's own family's sector layer, or the refusal naming the family that did
// recognize the records.
Result<SectorRecognition> recognize(PyObject* self, std::uint64_t cache_bytes) {
  // Recognition runs on the re-found bytestream, under the session lock when the bytestream is
  // session-held. The result can hold either family's sectors, and callers pick the one they want.
  return on_bytestream<SectorRecognition>(bytestream_of(self).provider, [&](const Bytestream& b) {
    return recognize_sectors_by_profile(b, cache_bytes);
  });
}

Error other_family(std::string_view grammar, std::string_view not_what) {
  return Error::io(ErrorCategory::Io,
                   format_text("this recording's records were recognized by the '{}' family,                  whose "
                               "claims are not {}",
                               grammar, not_what));
}

// Both recognize methods run the same recognition. Each then asks for its own family's result, and
// refuses when the recording's records belong to the other family.
PyObject* bytestream_recognize_sectors(PyObject* self, PyObject* args, PyObject* kwargs) {
  return with_access<Access::Shared>(self, [&]() -> PyObject* {
    const auto cache_bytes = cache_bytes_only("recognize_sectors", args, kwargs);
    if (!cache_bytes) return nullptr;
    Result<SectorRecognition> found = recognize(self, *cache_bytes);
    if (!found) return raise_core(found.error());
    // A null result means the recognition did not produce C1541 sectors. The refusal names the
    // ibm-id-data-record family as the one that did.
    std::shared_ptr<const C1541Sectors> sectors = expect_c1541_sectors(std::move(*found));
    if (!sectors) return raise_core(other_family("ibm-id-data-record", "CBM DOS sectors"));
    return make_c1541_sectors(std::move(sectors));
  });
}

PyObject* bytestream_recognize_ibm_sectors(PyObject* self, PyObject* args, PyObject* kwargs) {
  return with_access<Access::Shared>(self, [&]() -> PyObject* {
    const auto cache_bytes = cache_bytes_only("recognize_ibm_sectors", args, kwargs);
    if (!cache_bytes) return nullptr;
    Result<SectorRecognition> found = recognize(self, *cache_bytes);
    if (!found) return raise_core(found.error());
    // A null result means the recognition did not produce IBM sectors. The refusal names the
    // cbm-dos-record family.
    std::shared_ptr<const IbmSectors> sectors = expect_ibm_sectors(std::move(*found));
    if (!sectors) return raise_core(other_family("cbm-dos-record", "FM or MFM sectors"));
    return make_ibm_sectors(std::move(sectors));
  });
}

// In each docstring, the text before "--" is the signature CPython shows for the method. The rest
// is the help text.
PyMethodDef g_bytestream_methods[] = {
    KV_METHOD("inspect", bytestream_inspect,
              "inspect($self)\n--\n\nThe transition that produced this bytestream and what it does not carry."),
    KV_METHOD("location", bytestream_location_m,
              "location($self, track)\n--\n\n"
              "The framed bytes of one whole track, numbered from its first framed byte: nothing before sync is\n"
              "a byte at all."),
    KV_METHOD("recognize_sectors", bytestream_recognize_sectors,
              "recognize_sectors($self, *, cache_bytes=None)\n--\n\n"
              "The recording's own CBM DOS sectors, recognized under the family's declared record grammar."),
    KV_METHOD("recognize_ibm_sectors", bytestream_recognize_ibm_sectors,
              "recognize_ibm_sectors($self, *, cache_bytes=None)\n--\n\n"
              "The recording's own sectors as an FM or MFM recording states them, with both checks of every field."),
    {nullptr, nullptr, 0, nullptr},
};

// Like the other reprs, this reads the snapshot's location count.
PyObject* bytestream_repr(PyObject* self) {
  return guarded(self, [&] {
    return to_py(format_text("Bytestream(locations={})", bytestream_of(self).report->locations.size()));
  });
}

#undef KV_METHOD

}  // namespace

// The snapshot is taken from `layer` at this call. Live figures and materialization go through
// `provider`, either a SessionLayer or an owned shared_ptr.
PyObject* make_bitstream(const Bitstream& layer, BitstreamProvider provider) {
  return make_handle(module_class(classes::Bitstream),
                     BitstreamHandle{std::make_shared<const BitstreamSnapshot>(snapshot_of(layer)), std::move(provider)});
}

// Same pattern as make_bitstream. Both bitstream_materialize_bytestream and the LocationBytes
// parent path depend on it.
PyObject* make_bytestream(const Bytestream& layer, BytestreamProvider provider) {
  return make_handle(module_class(classes::Bytestream),
                     BytestreamHandle{std::make_shared<const BytestreamSnapshot>(snapshot_of(layer)), std::move(provider)});
}

// The HandleSpec gives the type's name, docstring, method table, getset table and repr. The
// nullptr slot is left empty for this type.
PyTypeObject* create_bitstream_type(PyObject* module) {
  return create_handle_type(module, HandleSpec{"kolvatine.Bitstream",
                                               "A hardware bitstream, held in the session.\n\n"
                                               "The bits stay behind it; what a hardware presentation makes of them "
                                               "belongs to the next rung.",
                                               g_bitstream_methods, g_bitstream_getset, nullptr, &bitstream_repr});
}

// Both report types are built from the same RecordClass globals that make_record uses, so the
// record objects and the registered type match.
PyTypeObject* create_bitstream_report_type(PyObject* module) {
  return create_record_type<BitstreamSnapshot, &g_bitstream_report>(module);
}

PyTypeObject* create_bitstream_location_type(PyObject* module) {
  return create_record_type<BitstreamLocationRow, &g_bitstream_location>(module);
}

// The same spec layout as Bitstream, with the bytestream tables.
PyTypeObject* create_bytestream_type(PyObject* module) {
  return create_handle_type(module, HandleSpec{"kolvatine.Bytestream", "An encoded bytestream, held in the session.",
                                               g_bytestream_methods, g_bytestream_getset, nullptr, &bytestream_repr});
}

PyTypeObject* create_bytestream_report_type(PyObject* module) {
  return create_record_type<BytestreamSnapshot, &g_bytestream_report>(module);
}

PyTypeObject* create_bytestream_location_type(PyObject* module) {
  return create_record_type<BytestreamLocationRow, &g_bytestream_location>(module);
}

// LocationBytes is a handle type rather than a record. Its reads go back through the provider
// instead of reading stored data.
PyTypeObject* create_location_bytes_type(PyObject* module) {
  return create_handle_type(module, HandleSpec{"kolvatine.LocationBytes",
                                               "The framed bytes of one location, read by offset.\n\n"
                                               "Bytes number from the first framed byte; reads find the bytestream "
                                               "again, so a released medium refuses by name.",
                                               g_location_bytes_methods, g_location_bytes_getset, nullptr,
                                               &location_bytes_repr});
}

}  // namespace kolvatine::py
