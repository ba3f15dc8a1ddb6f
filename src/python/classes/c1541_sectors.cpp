// C1541Sectors: the last rung of a 1541 recording's ladder. The layer is immutable and owned by
// its handle, so nothing here locks a session; payload reads take the layer's own cache mutex.
#include "python/classes/c1541_sectors.hpp"

#include "common/format_text.hpp"
#include "common/quote.hpp"
#include "python/classes/class_slots.hpp"
#include "python/classes/declared_loss.hpp"
#include "python/classes/shared_session.hpp"
#include "python/frame/args.hpp"
#include "python/frame/convert.hpp"
#include "python/frame/handle.hpp"
#include "python/frame/record.hpp"
#include "session/layer_door.hpp"

namespace kolvatine::py {

namespace {

// Gives the repr text lowercase true and false instead of a formatted bool.
const char* lower_bool(bool value) { return value ? "true" : "false"; }

// A null rule maps to Python None, which is how a readable claim shows rule=None.
PyObject* optional_text(const char* text) { return text ? to_py(std::string_view(text)) : none(); }

// Each field entry pairs an attribute name and its docstring with a getter that converts one
// SectorLocation field to a Python object. The final lambda builds the repr.
RecordClass<SectorLocation> g_location{
    classes::SectorLocation, "kolvatine.SectorLocation", "One location the sector layer read, and what it found there.",
    {
        {"half_track_numerator", "The location's position in the family's track numbering: the numerator.",
         [](const SectorLocation& l) { return to_py_u64(l.half_track_numerator); }},
        {"half_track_denominator", "The position's denominator; the fraction is reduced.",
         [](const SectorLocation& l) { return to_py_u64(l.half_track_denominator); }},
        {"surface", "The location's side, or None where it states none.",
         [](const SectorLocation& l) { return to_py_optional_u64(l.surface); }},
        {"records_declared",
         "What the family's density map claims one location in this zone holds; None where no declared zone "
         "covers the location.",
         [](const SectorLocation& l) { return to_py_optional_u64(l.records_declared); }},
        {"headers", "Header blocks found.", [](const SectorLocation& l) { return to_py_u64(l.headers); }},
        {"records", "Records found.", [](const SectorLocation& l) { return to_py_u64(l.records); }},
        {"readable", "Records that read.", [](const SectorLocation& l) { return to_py_u64(l.readable); }},
        {"failed_checksum", "Blocks whose checksum failed.",
         [](const SectorLocation& l) { return to_py_u64(l.failed_checksum); }},
        {"runs_without_a_record", "Framed runs opening with a byte that opens neither of the family's blocks.",
         [](const SectorLocation& l) { return to_py_u64(l.runs_without_a_record); }},
    },
    [](const SectorLocation& l) {
      // The repr pairs the count of readable records with the count of headers found, rather than
      // with the records count.
      return format_text("SectorLocation(half_track={}/{}, readable={}/{})", l.half_track_numerator,
                         l.half_track_denominator, l.readable, l.headers);
    },
};

// Describes SectorClaim the same way. Optional fields map to None when absent, and rule passes
// through optional_text because it is a possibly-null C string.
RecordClass<SectorClaim> g_claim{
    classes::SectorClaim, "kolvatine.SectorClaim",
    "One record the recognition read, with the evidence for every claim it makes.\n\n"
    "`rule` and `refusal` are None for a claim that reads.",
    {
        {"half_track_numerator", "The position of the location the record sits on: the numerator.",
         [](const SectorClaim& c) { return to_py_u64(c.half_track_numerator); }},
        {"half_track_denominator", "The position's denominator.",
         [](const SectorClaim& c) { return to_py_u64(c.half_track_denominator); }},
        {"surface", "That location's side, or None.", [](const SectorClaim& c) { return to_py_optional_u64(c.surface); }},
        {"at_bit", "Where the header block sits in its location, in bits.",
         [](const SectorClaim& c) { return to_py_u64(c.at_bit); }},
        {"track", "The track the header states.", [](const SectorClaim& c) { return to_py_u64(c.track); }},
        {"sector", "The sector the header states.", [](const SectorClaim& c) { return to_py_u64(c.sector); }},
        {"id_high", "The disk id byte the header states second.", [](const SectorClaim& c) { return to_py_u64(c.id_high); }},
        {"id_low", "The disk id byte the header states first.", [](const SectorClaim& c) { return to_py_u64(c.id_low); }},
        {"header_checksum_stated", "The header's stated checksum.",
         [](const SectorClaim& c) { return to_py_u64(c.header_checksum_stated); }},
        {"header_checksum_computed", "The checksum the header's own bytes compute.",
         [](const SectorClaim& c) { return to_py_u64(c.header_checksum_computed); }},
        {"has_data", "Whether a data block followed the header within the drive's reach.", [](const SectorClaim& c) { return to_py_bool(c.has_data); }},
        {"data_at_bit", "Where the data block sits, in bits.", [](const SectorClaim& c) { return to_py_u64(c.data_at_bit); }},
        {"data_checksum_stated", "The data block's stated checksum.",
         [](const SectorClaim& c) { return to_py_u64(c.data_checksum_stated); }},
        {"data_checksum_computed", "The checksum the data block's own bytes compute.",
         [](const SectorClaim& c) { return to_py_u64(c.data_checksum_computed); }},
        {"unresolved_bytes", "Bytes of the record whose pattern the family's table does not assign.",
         [](const SectorClaim& c) { return to_py_u64(c.unresolved_bytes); }},
        {"within_declaration", "Whether the address lies inside what the family declares.",
         [](const SectorClaim& c) { return to_py_bool(c.within_declaration); }},
        {"readable", "Whether the claim reads.", [](const SectorClaim& c) { return to_py_bool(c.readable); }},
        {"rule", "The rule of the sector layer's set that stands in the way, None for a claim that reads.",
         [](const SectorClaim& c) { return optional_text(c.rule); }},
        {"refusal", "That refusal in words, None for a claim that reads.",
         [](const SectorClaim& c) { return to_py_optional(c.refusal); }},
    },
    [](const SectorClaim& c) {
      // lower_bool makes readable print as true or false in the repr.
      return format_text("SectorClaim(track={}, sector={}, readable={})", c.track, c.sector, lower_bool(c.readable));
    },
};

// readable_claims counts only the claims that read, matching the class docstring's "more than one
// readable claim".
RecordClass<ContestedAddress> g_contested{
    classes::ContestedAddress, "kolvatine.ContestedAddress", "One address more than one readable claim states.",
    {
        {"track", "The contested track.", [](const ContestedAddress& a) { return to_py_u64(a.track); }},
        {"sector", "The contested sector.", [](const ContestedAddress& a) { return to_py_u64(a.sector); }},
        {"readable_claims", "How many readable claims state the address.",
         [](const ContestedAddress& a) { return to_py_u64(a.readable_claims); }},
    },
    [](const ContestedAddress& a) {
      return format_text("ContestedAddress(track={}, sector={}, readable_claims={})", a.track, a.sector,
                         a.readable_claims);
    },
};

// The report nests the other three record classes. locations, claims and contested become Python
// lists built with make_record_list against g_location, g_claim and g_contested.
RecordClass<SectorReport> g_report{
    classes::SectorReport, "kolvatine.SectorReport", "The recognition a 1541 recording's records produced.",
    {
        {"profile_id", "The drive profile's stable id.", [](const SectorReport& r) { return to_py(r.profile_id); }},
        {"grammar_id", "The record grammar's stable id.", [](const SectorReport& r) { return to_py(r.grammar_id); }},
        {"grammar_name", "The record grammar's display name.", [](const SectorReport& r) { return to_py(r.grammar_name); }},
        {"payload_bytes", "The payload size of one sector under the grammar.",
         [](const SectorReport& r) { return to_py_u64(r.payload_bytes); }},
        {"locations", "One per location read, in location order.",
         [](const SectorReport& r) { return make_record_list<SectorLocation, &g_location>(r.locations); }},
        {"claims", "Every record the recognition read, in the order read.",
         [](const SectorReport& r) { return make_record_list<SectorClaim, &g_claim>(r.claims); }},
        {"contested",
         "Addresses more than one readable claim states. They are reported rather than resolved; whether those "
         "claims agree is decided on a read.",
         [](const SectorReport& r) { return make_record_list<ContestedAddress, &g_contested>(r.contested); }},
        {"declared_loss", "What the layer does not carry of the bytestream beneath it.",
         [](const SectorReport& r) { return declared_loss_list(r.declared_loss); }},
        {"evidence", "The recognition's statements.", [](const SectorReport& r) { return text_list(r.evidence); }},
    },
    [](const SectorReport& r) {
      // The grammar id is quoted through quote_text. Claims are shown only as a count.
      return format_text("SectorReport(grammar_id={}, claims={})", quote_text(r.grammar_id), r.claims.size());
    },
};

// The report is computed once when the handle is made, and inspect returns it from here without
// asking the layer again. The layer is held by shared_ptr so partition_m can hand it to a
// LayerSource.
struct C1541SectorsHandle {
  SectorReport report;
  std::shared_ptr<const C1541Sectors> layer;
};

C1541SectorsHandle& sectors_of(PyObject* self) { return handle_value<C1541SectorsHandle>(self); }

// inspect accepts no arguments, positional or keyword. no_args failing returns null to Python.
PyObject* inspect_m(PyObject* self, PyObject* args, PyObject* kwargs) {
  return with_access<Access::Shared>(self, [&]() -> PyObject* {
    if (!no_args("inspect", args, kwargs)) return nullptr;
    return make_record<SectorReport, &g_report>(sectors_of(self).report);
  });
}

// track and sector are accepted positionally or by keyword, and each must pass arg_u8. A null from
// any step ends the call at once.
PyObject* read_sector_m(PyObject* self, PyObject* args, PyObject* kwargs) {
  return with_access<Access::Shared>(self, [&]() -> PyObject* {
    static const Param params[] = {{"track"}, {"sector"}};
    PyObject* values[2];
    if (!extract_args("read_sector", params, args, kwargs, values)) return nullptr;
    const auto track = arg_u8(values[0], "track");
    if (!track) return nullptr;
    const auto sector = arg_u8(values[1], "sector");
    if (!sector) return nullptr;
    // Whether an ambiguous address is refused is decided inside the layer. A core error is turned
    // into a Python exception by raise_core.
    const Result<std::vector<std::uint8_t>> payload = sectors_of(self).layer->read_sector(*track, *sector);
    if (!payload) return raise_core(payload.error());
    return bytes_of(*payload);
  });
}

// Takes no arguments. The result is built over the layer itself, not over the stored report.
PyObject* partition_m(PyObject* self, PyObject* args, PyObject* kwargs) {
  return with_access<Access::Shared>(self, [&]() -> PyObject* {
    if (!no_args("partition", args, kwargs)) return nullptr;
    return make_recording_partition(LayerSource{sectors_of(self).layer});
  });
}

// The getter lambda must capture nothing to convert to CPython's getter function pointer. So the
// count is chosen by the type parameter F and constructed fresh on each call.
template <class F>
PyGetSetDef count_getter(const char* name, const char* doc) {
  return {name,
          [](PyObject* self, void*) {
            return with_access<Access::Shared>(self, [&] { return to_py_u64(F{}(*sectors_of(self).layer)); });
          },
          nullptr, doc, nullptr};
}

// Each functor forwards one count from the layer, and count_getter turns it into a Python int.
struct ClaimCount {
  std::uint64_t operator()(const C1541Sectors& l) const { return l.claim_count(); }
};
struct LocationCount {
  std::uint64_t operator()(const C1541Sectors& l) const { return l.location_count(); }
};
struct BackingBytes {
  std::uint64_t operator()(const C1541Sectors& l) const { return l.backing_bytes(); }
};
struct ResidentBytes {
  std::uint64_t operator()(const C1541Sectors& l) const { return l.resident_bytes(); }
};

// The all-null final entry ends the table, as CPython requires for getset arrays.
PyGetSetDef g_getset[] = {
    count_getter<ClaimCount>("claim_count", "How many records the recognition read."),
    count_getter<LocationCount>("location_count", "How many locations it read them out of."),
    count_getter<BackingBytes>("backing_bytes", "Bytes of the layer's private backing."),
    count_getter<ResidentBytes>("resident_bytes", "Bytes of the backing resident in the layer's cache."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Casts the three-argument function to PyCFunction through a generic function pointer, avoiding a
// direct cast between unrelated function types. METH_VARARGS | METH_KEYWORDS makes CPython pass
// both args and kwargs.
#define KV_METHOD(NAME, FN, DOC) \
  { NAME, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&FN)), METH_VARARGS | METH_KEYWORDS, DOC }

// Each docstring opens with "name($self, ...)\n--\n\n", which CPython reads as the method's text
// signature. The null entry ends the table.
PyMethodDef g_methods[] = {
    KV_METHOD("inspect", inspect_m, "inspect($self)\n--\n\nThe recognition report: every claim, location and contested address."),
    KV_METHOD("read_sector", read_sector_m,
              "read_sector($self, track, sector)\n--\n\n"
              "The sector's payload, answered only where the recording is unambiguous: one readable claim of the\n"
              "address, or several holding the same bytes."),
    KV_METHOD("partition", partition_m,
              "partition($self)\n--\n\n"
              "The direct partition over the recording; its blocks are addressed by the recording, so it has no\n"
              "extent, and the CBM DOS namespace over it is declared with `filesystem_as(\"cbmdos\")`."),
    {nullptr, nullptr, 0, nullptr},
};

#undef KV_METHOD

// Unlike the methods, repr runs under guarded and reads the live claim count from the layer, not
// from the stored report.
PyObject* sectors_repr(PyObject* self) {
  return guarded(self, [&] { return to_py(format_text("C1541Sectors(claims={})", sectors_of(self).layer->claim_count())); });
}

}  // namespace

// inspect runs once here, before the handle exists. Every later inspect call returns this same
// report.
PyObject* make_c1541_sectors(std::shared_ptr<const C1541Sectors> layer) {
  SectorReport report = layer->inspect();
  return make_handle(module_class(classes::C1541Sectors), C1541SectorsHandle{std::move(report), std::move(layer)});
}

PyTypeObject* create_c1541_sectors_type(PyObject* module) {
  return create_handle_type(module, HandleSpec{"kolvatine.C1541Sectors",
                                               "The recording's own sectors, held in the session.\n\n"
                                               "CBM DOS header and data blocks of a Commodore 1541 recording, each "
                                               "block guarded by a one-byte exclusive-or; read by track and sector.",
                                               g_methods, g_getset, nullptr, &sectors_repr});
}

// Each record type is registered from its static class description. make_record and
// make_record_list refer to those same descriptions.
PyTypeObject* create_sector_report_type(PyObject* module) { return create_record_type<SectorReport, &g_report>(module); }
PyTypeObject* create_sector_location_type(PyObject* module) {
  return create_record_type<SectorLocation, &g_location>(module);
}
PyTypeObject* create_sector_claim_type(PyObject* module) { return create_record_type<SectorClaim, &g_claim>(module); }
PyTypeObject* create_contested_address_type(PyObject* module) {
  return create_record_type<ContestedAddress, &g_contested>(module);
}

}  // namespace kolvatine::py
