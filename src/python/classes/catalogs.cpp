/*
 * Publishes the catalog to Python as module-level functions that take no arguments. Each function
 * reads one catalog listing and converts it row by row. Formats, recordings, new media kinds and
 * the two named-spelling listings become lists of plain tuples, geometry sources and assurance
 * conditions become lists of text, and device slots become DeviceSlot records built from
 * g_device_slot. Only the type accessors and the PyMethodDef pointers at the end are visible
 * outside this file. The tuple field order in each function is the one its PyMethodDef docstring
 * spells out, so a change to one must be made in the other.
 */
#include "python/classes/catalogs.hpp"

#include <initializer_list>
#include <optional>
#include <string_view>
#include <vector>

#include "common/format_text.hpp"
#include "common/quote.hpp"
#include "catalog/catalogs.hpp"
#include "python/frame/convert.hpp"
#include "python/frame/errors.hpp"
#include "python/frame/record.hpp"
#include "python/classes/class_slots.hpp"

namespace kolvatine::py {

namespace {

// Binds the C++ DeviceSlot to the Python record type held in module slot classes::DeviceSlot. Each
// getter entry is a name, a docstring and a lambda that converts one field when it is read. Fields
// held as optionals go through to_py_optional, so an empty value (the archive receiver's, per the
// docstrings) reads as None. The final lambda builds the repr, which shows only the id, quoted by
// quote_text.
RecordClass<DeviceSlot> g_device_slot{
    classes::DeviceSlot, "kolvatine.DeviceSlot",
    "One device a machine's slot may hold: a device type from the catalog (P14), or the archive receiver.\n\n"
    "The receiver is no device type: an archive was recorded by no device, so its device_type,\n"
    "device_class and article are None, as a medium recorded by nothing answers.",
    {
        {"id", "The stable spelling, and what Session.add_device takes: the device type's spelling, or \"archive\".",
         [](const DeviceSlot& s) { return to_py(s.id); }},
        {"name", "The name, fit to show a user beside the slot it fills.",
         [](const DeviceSlot& s) { return to_py(s.name); }},
        {"device_type", "The recording device type (the same spelling as id); None for the receiver.",
         [](const DeviceSlot& s) { return to_py_optional(s.device_type); }},
        {"device_class",
         "The catalog's first level: \"floppy\", \"hard-drive\" or \"optical\"; None for the receiver.",
         [](const DeviceSlot& s) { return to_py_optional(s.device_class); }},
        {"provenance",
         "Where the device type's declaration came from; None for the receiver, which declares no recording.",
         [](const DeviceSlot& s) { return to_py_optional(s.provenance); }},
        {"article", "The article the device is served (P14), by stable spelling; None for the receiver.",
         [](const DeviceSlot& s) { return to_py_optional(s.article); }},
        {"slot_prefix",
         "The bay half of every attachment identity in it, \"hdd\" for \"hdd0\"; several device types share one.",
         [](const DeviceSlot& s) { return to_py(s.slot_prefix); }},
        {"flux_path",
         "The id of the drive profile the device claims as its recording path, or None where it claims none.",
         [](const DeviceSlot& s) { return to_py_optional(s.flux_path); }},
        {"scheme",
         "The partition scheme the device type lays its content out under (\"mbr\" or \"gpt\"); None for the\n"
         "schemeless types, whose media bear the direct partition.",
         [](const DeviceSlot& s) { return to_py_optional(s.scheme); }},
        {"addressing",
         "\"sector\" or \"block\", how the device type addresses its recording; None for the receiver. A\n"
         "\"sector\" type is one whose medium answers read_sector and write_sector.",
         [](const DeviceSlot& s) { return to_py_optional(s.addressing); }},
    },
    [](const DeviceSlot& s) { return format_text("DeviceSlot(id={})", quote_text(s.id)); },
};

// Each row becomes a 5-tuple (spelling, name, device list, declares_block_size, takes_collection).
// The devices become a list of text through text_list, and the two flags become Python bools.
PyObject* formats(PyObject* self, PyObject*) {
  return guarded(self, [] {
    return list_of(catalog_formats(), [](const FormatRow& row) {
      return tuple_of({to_py(row.spelling), to_py(row.name), text_list(row.devices), to_py_bool(row.declares_block_size),
                       to_py_bool(row.takes_collection)});
    });
  });
}

// Each row becomes (spelling, name, article, geometry), where geometry is a nested 4-tuple of
// cylinders, heads, sectors per track and sector bytes, each converted through to_py_u64.
PyObject* recordings(PyObject* self, PyObject*) {
  return guarded(self, [] {
    return list_of(catalog_recordings(), [](const RecordingRow& row) {
      return tuple_of({to_py(row.spelling), to_py(row.name), to_py(row.article),
                       tuple_of({to_py_u64(row.cylinders), to_py_u64(row.heads), to_py_u64(row.sectors_per_track),
                                 to_py_u64(row.sector_bytes)})});
    });
  });
}

// Builds one DeviceSlot record per entry, in the order catalog_device_slots returns them, through
// the same g_device_slot descriptor that defines the type.
PyObject* device_slots(PyObject* self, PyObject*) {
  return guarded(self, [] { return make_record_list<DeviceSlot, &g_device_slot>(catalog_device_slots()); });
}

// Each row becomes (spelling, name, article, takes_coordinates), with the last element as a Python
// bool.
PyObject* new_media_kinds(PyObject* self, PyObject*) {
  return guarded(self, [] {
    return list_of(catalog_new_media_kinds(), [](const NewMediaKindRow& row) {
      return tuple_of({to_py(row.spelling), to_py(row.name), to_py(row.article), to_py_bool(row.takes_coordinates)});
    });
  });
}

// Shared by partition_types and partition_schemes, which both hand over NamedSpelling rows and
// want (spelling, name) pairs. This helper does not go through guarded itself; each caller wraps
// it.
PyObject* named_spellings(const std::vector<NamedSpelling>& rows) {
  return list_of(rows, [](const NamedSpelling& row) { return tuple_of({to_py(row.spelling), to_py(row.name)}); });
}

PyObject* partition_types(PyObject* self, PyObject*) {
  return guarded(self, [] { return named_spellings(catalog_partition_types()); });
}

PyObject* partition_schemes(PyObject* self, PyObject*) {
  return guarded(self, [] { return named_spellings(catalog_partition_schemes()); });
}

// Returns a flat list of spellings, not tuples, unlike the listings above.
PyObject* geometry_sources(PyObject* self, PyObject*) {
  return guarded(self, [] { return text_list(catalog_geometry_sources()); });
}

PyObject* assurance_conditions(PyObject* self, PyObject*) {
  return guarded(self, [] { return text_list(catalog_assurance_conditions()); });
}

// The "name()\n--\n\n" head of each docstring is CPython's text-signature form. METH_NOARGS means
// the second PyObject* parameter of every function here is never used.
PyMethodDef g_assurance_conditions{
    "assurance_conditions", &assurance_conditions, METH_NOARGS,
    "assurance_conditions()\n--\n\n"
    "The assurance conditions claimed, as stable spellings (P3): what narrowed a degraded open.\n"
    "The same spellings arrive as the rule of a refusal that an open's assurance withheld."};

PyMethodDef g_device_slots{
    "device_slots", &device_slots, METH_NOARGS,
    "device_slots()\n--\n\n"
    "One DeviceSlot per device type the catalog claims, in catalog order, then the archive receiver (P3, P14)."};

PyMethodDef g_formats{
    "formats", &formats, METH_NOARGS,
    "formats()\n--\n\n"
    "Every format a load may declare (P3), as (spelling, name, device types, block size, collection):\n"
    "the stable spellings of the device types its adapter records, whether its declaration carries a\n"
    "block size, and whether it reads a collection of sources. A format that records exactly one\n"
    "device type carries it bare; one that records several needs the load to name which."};

PyMethodDef g_geometry_sources{
    "geometry_sources", &geometry_sources, METH_NOARGS,
    "geometry_sources()\n--\n\n"
    "The sources a geometry is read out of, as stable spellings (P3)."};

PyMethodDef g_new_media_kinds{
    "new_media_kinds", &new_media_kinds, METH_NOARGS,
    "new_media_kinds()\n--\n\n"
    "The kinds of blank medium Session.new_media authors (P3), as (spelling, name, article,\n"
    "coordinates): the article a medium of the kind is, and whether its declaration carries the\n"
    "recording's coordinates."};

PyMethodDef g_recordings{
    "recordings", &recordings, METH_NOARGS,
    "recordings()\n--\n\n"
    "The published layouts recorded onto a blank article (P3), as (spelling, name, article,\n"
    "(cylinders, heads, sectors per track, sector bytes)); these are what Partition.record_as takes."};

PyMethodDef g_partition_schemes{
    "partition_schemes", &partition_schemes, METH_NOARGS,
    "partition_schemes()\n--\n\n"
    "The partition-layout schemes read, as (spelling, name) (P3)."};

PyMethodDef g_partition_types{
    "partition_types", &partition_types, METH_NOARGS,
    "partition_types()\n--\n\n"
    "The partition types a declaration may name, as (spelling, name) (P3); what Partition.check_type\n"
    "weighs the recorded type byte against."};

}  // namespace

// Both functions take &g_device_slot as a template argument, so the type that is created and the
// type that is looked up come from one descriptor.
PyTypeObject* device_slot_type() { return record_type<DeviceSlot, &g_device_slot>(); }
PyTypeObject* create_device_slot_type(PyObject* module) { return create_record_type<DeviceSlot, &g_device_slot>(module); }

// Each accessor returns a pointer to a PyMethodDef with static storage, so the module can keep
// that pointer for as long as it lives.
PyMethodDef* assurance_conditions_def() { return &g_assurance_conditions; }
PyMethodDef* device_slots_def() { return &g_device_slots; }
PyMethodDef* formats_def() { return &g_formats; }
PyMethodDef* geometry_sources_def() { return &g_geometry_sources; }
PyMethodDef* new_media_kinds_def() { return &g_new_media_kinds; }
PyMethodDef* recordings_def() { return &g_recordings; }
PyMethodDef* partition_schemes_def() { return &g_partition_schemes; }
PyMethodDef* partition_types_def() { return &g_partition_types; }

}  // namespace kolvatine::py
