// IbmSectors: the last rung of an FM or MFM recording's ladder. The layer is immutable and owned
// by its handle, so nothing here locks a session.
#include "python/classes/ibm_sectors.hpp"

#include "common/format_text.hpp"
#include "common/quote.hpp"
#include "flux/ibm/geometry.hpp"
#include "python/classes/class_slots.hpp"
#include "python/classes/declared_loss.hpp"
#include "python/classes/shared_session.hpp"
#include "python/frame/args.hpp"
#include "python/frame/convert.hpp"
#include "python/frame/handle.hpp"
#include "python/frame/record.hpp"

namespace kolvatine::py {

namespace {

// Computed on conversion from the claim's own numbers, so a record is never readable without data.
bool claim_reads(const IbmSectorClaim& c) {
  // This short-circuits on has_data, so a claim with no data field is unreadable whatever its data
  // checksum fields hold. With data present, a header stated and computed as 0x1234 still gives
  // false when the data is stated as 0xABCD but computes to 0xABCC.
  return c.has_data && c.header_checksum_stated == c.header_checksum_computed &&
         c.data_checksum_stated == c.data_checksum_computed;
}

// This wraps to_py_bool so the boolean getters below share one conversion.
PyObject* text_bool(bool value) { return to_py_bool(value); }

// Each getter converts one field of the claim afresh on every access. Readable is the only getter
// that derives its answer instead of reading a stored field.
RecordClass<IbmSectorClaim> g_claim{
    classes::IbmSectorClaim, "kolvatine.IbmSectorClaim",
    "One record an FM or MFM recording states, exactly as it states it.",
    {
        {"location", "The location of the family's own addressing this record sits on.",
         [](const IbmSectorClaim& c) { return to_py_u64(c.location); }},
        {"surface", "That location's side, or None.", [](const IbmSectorClaim& c) { return to_py_optional_u64(c.surface); }},
        {"at_byte", "The byte of that location's bytestream the id field's mark sits at.",
         [](const IbmSectorClaim& c) { return to_py_u64(c.at_byte); }},
        {"cylinder", "The cylinder the id field states for itself, as recorded.",
         [](const IbmSectorClaim& c) { return to_py_u64(c.cylinder); }},
        {"head", "The head the id field states.", [](const IbmSectorClaim& c) { return to_py_u64(c.head); }},
        {"sector", "The sector number the id field states.", [](const IbmSectorClaim& c) { return to_py_u64(c.sector); }},
        {"size_code", "The size code as recorded; the field it declares is `128 << code` bytes.",
         [](const IbmSectorClaim& c) { return to_py_u64(c.size_code); }},
        {"header_checksum_stated", "The check the id field states.",
         [](const IbmSectorClaim& c) { return to_py_u64(c.header_checksum_stated); }},
        {"header_checksum_computed", "The check the id field's own bytes compute.",
         [](const IbmSectorClaim& c) { return to_py_u64(c.header_checksum_computed); }},
        {"has_data", "Whether a data field followed the id field within the controller's reach.",
         [](const IbmSectorClaim& c) { return text_bool(c.has_data); }},
        {"data_at_byte", "Where the data field's mark sat.", [](const IbmSectorClaim& c) { return to_py_u64(c.data_at_byte); }},
        {"data_deleted", "Whether the mark opening the data field was the deleted-data one. Carried, not judged.",
         [](const IbmSectorClaim& c) { return text_bool(c.data_deleted); }},
        {"data_checksum_stated", "The check the data field states.",
         [](const IbmSectorClaim& c) { return to_py_u64(c.data_checksum_stated); }},
        {"data_checksum_computed", "The check the data field's own bytes compute.",
         [](const IbmSectorClaim& c) { return to_py_u64(c.data_checksum_computed); }},
        {"readable", "Whether both checks agree. Only such a record is served.",
         [](const IbmSectorClaim& c) { return text_bool(claim_reads(c)); }},
    },
    [](const IbmSectorClaim& c) {
      // The readable flag is spelled as lower-case text, so the repr shows readable=false rather
      // than Python's False.
      return format_text("IbmSectorClaim(cylinder={}, head={}, sector={}, readable={})", c.cylinder, c.head, c.sector,
                         claim_reads(c) ? "true" : "false");
    },
};

// The claims getter builds a new list of IbmSectorClaim records through g_claim on each access.
// The order of that list follows the report's claims vector.
RecordClass<IbmSectorReport> g_report{
    classes::IbmSectorReport, "kolvatine.IbmSectorReport", "The recognition an FM or MFM recording's records produced.",
    {
        {"profile_id", "The drive profile's stable id.", [](const IbmSectorReport& r) { return to_py(r.profile_id); }},
        {"encoding_id", "The FM or MFM codec that framed these records.",
         [](const IbmSectorReport& r) { return to_py(r.encoding_id); }},
        {"claims", "Every record the recognition read, in the order read.",
         [](const IbmSectorReport& r) { return make_record_list<IbmSectorClaim, &g_claim>(r.claims); }},
        {"declared_loss", "What the layer does not carry of the bytestream beneath it.",
         [](const IbmSectorReport& r) { return declared_loss_list(r.declared_loss); }},
        {"evidence", "The recognition's statements.", [](const IbmSectorReport& r) { return text_list(r.evidence); }},
    },
    [](const IbmSectorReport& r) {
      // Only the encoding and the number of claims are shown. quote_text wraps the encoding id,
      // and a report holding nine claims prints claims=9.
      return format_text("IbmSectorReport(encoding_id={}, claims={})", quote_text(r.encoding_id), r.claims.size());
    },
};

// The fields come from an IbmGeometry that geometry_m composes from the layer. Only length_bytes
// goes through a member call; the others are stored values.
RecordClass<IbmGeometry> g_geometry{
    classes::IbmGeometry, "kolvatine.IbmGeometry",
    "The uniform geometry an FM or MFM recording's records state for themselves, read off the claims rather\n"
    "than off the drive profile.",
    {
        {"cylinders", "Highest cylinder any record states, plus one.",
         [](const IbmGeometry& g) { return to_py_u64(g.cylinders); }},
        {"heads", "Highest head any record states, plus one.", [](const IbmGeometry& g) { return to_py_u64(g.heads); }},
        {"sectors_per_track", "Highest minus lowest sector number stated, plus one.",
         [](const IbmGeometry& g) { return to_py_u64(g.sectors_per_track); }},
        {"first_sector",
         "The lowest sector number the records state; IBM recordings conventionally number from one, but this "
         "reads what is there.",
         [](const IbmGeometry& g) { return to_py_u64(g.first_sector); }},
        {"sector_bytes", "128 << the size code every record states.",
         [](const IbmGeometry& g) { return to_py_u64(g.sector_bytes); }},
        {"length_bytes",
         "What the whole extent spans: the geometry's product, not the sum of what reads (a hole keeps its place).",
         [](const IbmGeometry& g) { return to_py_u64(g.length_bytes()); }},
    },
    [](const IbmGeometry& g) {
      // first_sector and length_bytes are left out of the repr.
      return format_text("IbmGeometry(cylinders={}, heads={}, sectors_per_track={}, sector_bytes={})", g.cylinders,
                         g.heads, g.sectors_per_track, g.sector_bytes);
    },
};

// The report is taken once, when the handle is made, and kept beside the layer it describes. The
// layer is held by a shared pointer to const, so partitions made from this handle can refer to the
// same layer.
struct IbmSectorsHandle {
  IbmSectorReport report;
  std::shared_ptr<const IbmSectors> layer;
};

// This returns the handle's stored value by reference; the reference is valid as long as self
// lives.
IbmSectorsHandle& sectors_of(PyObject* self) { return handle_value<IbmSectorsHandle>(self); }

// This serves the report cached at construction rather than inspecting the layer again, but it
// builds a new record object on each call.
PyObject* inspect_m(PyObject* self, PyObject* args, PyObject* kwargs) {
  return with_access<Access::Shared>(self, [&]() -> PyObject* {
    // no_args refuses any positional or keyword argument, and nullptr is returned to signal that
    // refusal.
    if (!no_args("inspect", args, kwargs)) return nullptr;
    return make_record<IbmSectorReport, &g_report>(sectors_of(self).report);
  });
}

PyObject* read_sector_m(PyObject* self, PyObject* args, PyObject* kwargs) {
  return with_access<Access::Shared>(self, [&]() -> PyObject* {
    // The table is static, so it is built once and shared by every call.
    static const Param params[] = {{"cylinder"}, {"head"}, {"sector"}};
    PyObject* values[3];
    if (!extract_args("read_sector", params, args, kwargs, values)) return nullptr;
    // The coordinates are converted in order and the first failure returns at once, so a bad
    // cylinder is reported before head or sector are looked at.
    const auto cylinder = arg_u8(values[0], "cylinder");
    if (!cylinder) return nullptr;
    const auto head = arg_u8(values[1], "head");
    if (!head) return nullptr;
    const auto sector = arg_u8(values[2], "sector");
    if (!sector) return nullptr;
    // When several records state the same address, ibm_sector_payload makes the choice; the method
    // docstring below states the rule it follows.
    const Result<std::span<const std::uint8_t>> payload =
        ibm_sector_payload(*sectors_of(self).layer, *cylinder, *head, *sector);
    // A core refusal becomes a Python exception through raise_core, and no partial bytes are
    // returned.
    if (!payload) return raise_core(payload.error());
    return bytes_of(*payload);
  });
}

// The geometry is composed afresh from the layer on each call and is not cached in the handle. The
// composition can be refused, and that refusal is raised rather than returned as None.
PyObject* geometry_m(PyObject* self, PyObject* args, PyObject* kwargs) {
  return with_access<Access::Shared>(self, [&]() -> PyObject* {
    if (!no_args("geometry", args, kwargs)) return nullptr;
    const Result<IbmGeometry> geometry = compose_ibm_geometry(*sectors_of(self).layer);
    if (!geometry) return raise_core(geometry.error());
    return make_record<IbmGeometry, &g_geometry>(*geometry);
  });
}

// The layer pointer is passed as an lvalue, not moved, so the handle keeps its own pointer and
// stays usable after the partition is made.
PyObject* partition_m(PyObject* self, PyObject* args, PyObject* kwargs) {
  return with_access<Access::Shared>(self, [&]() -> PyObject* {
    if (!no_args("partition", args, kwargs)) return nullptr;
    return make_recording_partition(LayerSource{sectors_of(self).layer});
  });
}

// The attribute is read-only because its setter slot is nullptr. The count comes from the layer
// itself, not from the cached report's claim list.
PyGetSetDef g_getset[] = {
    {"claim_count",
     [](PyObject* self, void*) {
       return with_access<Access::Shared>(self, [&] { return to_py_u64(sectors_of(self).layer->claim_count()); });
     },
     nullptr, "How many records the recognition read.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The cast goes through a plain function pointer type first so the three-argument function can sit
// in the PyCFunction slot. METH_KEYWORDS tells Python to pass the keyword dictionary as the third
// argument.
#define KV_METHOD(NAME, FN, DOC) \
  { NAME, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&FN)), METH_VARARGS | METH_KEYWORDS, DOC }

// Each docstring opens with a text signature ending in "--" and a blank line, which is the CPython
// convention for exposing a signature. The all-null entry ends the table.
PyMethodDef g_methods[] = {
    KV_METHOD("inspect", inspect_m, "inspect($self)\n--\n\nThe recognition report: every claim with both checks."),
    KV_METHOD("read_sector", read_sector_m,
              "read_sector($self, cylinder, head, sector)\n--\n\n"
              "The data field of the first record stating this address whose id check agrees (the first stating it\n"
              "at all where none does), served only where both its checks agree."),
    KV_METHOD("geometry", geometry_m,
              "geometry($self)\n--\n\nThe uniform geometry the records state for themselves."),
    KV_METHOD("partition", partition_m,
              "partition($self)\n--\n\n"
              "The direct partition over the recording: its extent is the records in cylinder, head, sector order,\n"
              "and a namespace over it is declared with `filesystem_as`."),
    {nullptr, nullptr, 0, nullptr},
};

#undef KV_METHOD

// This uses guarded rather than with_access and shows only the claim count.
PyObject* sectors_repr(PyObject* self) {
  return guarded(self, [&] {
    return to_py(format_text("IbmSectors(claims={})", sectors_of(self).layer->claim_count()));
  });
}

}  // namespace

// The report is computed from the layer before the layer is moved into the handle. The layer
// pointer is dereferenced here, so it must not be null.
PyObject* make_ibm_sectors(std::shared_ptr<const IbmSectors> layer) {
  IbmSectorReport report = inspect(*layer);
  return make_handle(module_class(classes::IbmSectors), IbmSectorsHandle{std::move(report), std::move(layer)});
}

// This registers the handle type with the method table, the getters and sectors_repr defined
// above.
PyTypeObject* create_ibm_sectors_type(PyObject* module) {
  return create_handle_type(module, HandleSpec{"kolvatine.IbmSectors",
                                               "The recording's own sectors as an FM or MFM recording states them.\n\n"
                                               "Id and data fields are guarded by a sixteen-bit CRC; read by cylinder, "
                                               "head and sector; composes a uniform geometry.",
                                               g_methods, g_getset, nullptr, &sectors_repr});
}

// The report, claim and geometry records each get their own creator, and each is bound to its
// RecordClass defined above.
PyTypeObject* create_ibm_sector_report_type(PyObject* module) {
  return create_record_type<IbmSectorReport, &g_report>(module);
}
PyTypeObject* create_ibm_sector_claim_type(PyObject* module) { return create_record_type<IbmSectorClaim, &g_claim>(module); }
PyTypeObject* create_ibm_geometry_type(PyObject* module) { return create_record_type<IbmGeometry, &g_geometry>(module); }

}  // namespace kolvatine::py
