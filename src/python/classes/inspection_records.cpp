// Records of inspect(): frozen copies of the core report. Identities are handed out as opaque
// integers and every relationship is looked up by them, never by list position.
#include "python/classes/inspection_records.hpp"

#include "python/frame/args.hpp"
#include "python/frame/convert.hpp"
#include "python/classes/entry_records.hpp"
#include "python/frame/record.hpp"
#include "python/classes/class_slots.hpp"

namespace kolvatine::py {

namespace {

// The message text of each core refusal, as the exception would carry it.
PyObject* issue_texts(const std::vector<Error>& issues) {
  // Each error is mapped through display_error in order, so the list holds the same text an
  // exception for that error would carry.
  return list_of(issues, [](const Error& e) { return to_py(display_error(e)); });
}

// Each field is converted on access, and device_type becomes None where it is unset.
RecordClass<DeviceInfo> g_device_info{
    classes::DeviceInfo, "kolvatine.DeviceInfo",
    "An open analysis session over one disk image.",
    {
        {"id", "The device's identity within this open (P21).", [](const DeviceInfo& d) { return to_py_u64(d.id); }},
        {"image_format", "The image format's stable spelling.", [](const DeviceInfo& d) { return to_py(d.image_format); }},
        {"article", "The article of the medium attached here (P14) — the substrate.",
         [](const DeviceInfo& d) { return to_py(d.article); }},
        {"device_type", "The device type's stable spelling; None where no device type is determined.",
         [](const DeviceInfo& d) { return to_py_optional(d.device_type); }},
        {"length_bytes", "The device's length in bytes.", [](const DeviceInfo& d) { return to_py_u64(d.length_bytes); }},
        {"authoritative_layer", "\"CHS\" or \"block\": the addressing the image format keeps the medium's state in.",
         [](const DeviceInfo& d) { return to_py(d.authoritative_layer); }},
        {"active_layer", "\"CHS\" or \"block\": the addressing the medium is worked in.",
         [](const DeviceInfo& d) { return to_py(d.active_layer); }},
    },
};

// Issues are given as message text only, one string per refusal, in the order they are stored.
RecordClass<PartitionSchemaInfo> g_partition_schema_info{
    classes::PartitionSchemaInfo, "kolvatine.PartitionSchemaInfo",
    "A recognized partition schema on the device (P16).",
    {
        {"kind", "The schema's stable spelling.", [](const PartitionSchemaInfo& s) { return to_py(s.kind); }},
        {"evidence", "The schema's evidence lines.", [](const PartitionSchemaInfo& s) { return text_list(s.evidence); }},
        {"issues", "The message text of each failure the schema seam met, in order.",
         [](const PartitionSchemaInfo& s) { return issue_texts(s.issues); }},
    },
};

// Region ids are opaque integers, and the report's region() method looks a region up by this id.
RecordClass<RegionInfo> g_region_info{
    classes::RegionInfo, "kolvatine.RegionInfo",
    "One region a partition schema declares (P16).",
    {
        {"id", "The region's opaque identity: pass it back; never parse or build one.",
         [](const RegionInfo& r) { return to_py_u64(r.id); }},
        {"declared_number", "The number the schema gives the region (for MBR, the entry number).",
         [](const RegionInfo& r) { return to_py_u64(r.declared_number); }},
        {"declared_placement", "How the schema places the region: \"primary\" or \"logical\" for MBR.",
         [](const RegionInfo& r) { return to_py(r.declared_placement); }},
        {"role", "\"data\" or \"structure\".", [](const RegionInfo& r) { return to_py(role_spelling(r.role)); }},
        {"declared_type", "The type value the schema records (for MBR the type byte).",
         [](const RegionInfo& r) { return to_py_u64(r.declared_type); }},
        {"declared_type_reading", "What the type value declares, in a sentence; it describes the declaration, never "
                                  "the content.",
         [](const RegionInfo& r) { return to_py(r.declared_type_reading); }},
        {"claimed", "Whether an adapter of the system claims regions of this declared type.",
         [](const RegionInfo& r) { return to_py_bool(r.claimed); }},
        {"start_bytes", "The region's first byte on the device.", [](const RegionInfo& r) { return to_py_u64(r.start_bytes); }},
        {"length_bytes", "The region's length in bytes.", [](const RegionInfo& r) { return to_py_u64(r.length_bytes); }},
        {"issue_category", "The category spelling of the region's issue; None where it has none.",
         [](const RegionInfo& r) -> PyObject* {
           // The category and the message come from the same optional issue, so they are either
           // both None or both set.
           return r.issue ? to_py(category_spelling(r.issue->category)) : none();
         }},
        {"issue", "The message text of the region's issue; None where it has none.",
         [](const RegionInfo& r) -> PyObject* { return r.issue ? to_py(display_error(*r.issue)) : none(); }},
    },
};

// origin is read off whether origin_regions is set, not off its contents, so a set but empty list
// still yields "regions".
RecordClass<VolumeInfo> g_volume_info{
    classes::VolumeInfo, "kolvatine.VolumeInfo",
    "One volume actually composed (P17).",
    {
        {"id", "The volume's opaque identity: pass it back; never parse or build one.",
         [](const VolumeInfo& v) { return to_py_u64(v.id); }},
        {"origin", "\"whole-device\" or \"regions\".",
         [](const VolumeInfo& v) { return to_py(v.origin_regions ? "regions" : "whole-device"); }},
        {"origin_regions", "The identities of the regions composed; empty for a whole-device volume.",
         [](const VolumeInfo& v) -> PyObject* {
           // An unset value gives an empty list, the same as a set empty one; origin is what tells
           // the two apart.
           if (!v.origin_regions) return PyList_New(0);
           return list_of(*v.origin_regions, [](std::uint64_t id) { return to_py_u64(id); });
         }},
        {"start_bytes", "The volume's first byte on the device.", [](const VolumeInfo& v) { return to_py_u64(v.start_bytes); }},
        {"length_bytes", "The volume's length in bytes.", [](const VolumeInfo& v) { return to_py_u64(v.length_bytes); }},
        {"evidence", "The volume's evidence lines.", [](const VolumeInfo& v) { return text_list(v.evidence); }},
        {"issues", "The message text of each failure met composing it.",
         [](const VolumeInfo& v) { return issue_texts(v.issues); }},
    },
};

// volume links the recognition to a VolumeInfo id, and that id is what filesystem_on takes as its
// argument.
RecordClass<FilesystemInfo> g_filesystem_info{
    classes::FilesystemInfo, "kolvatine.FilesystemInfo",
    "What filesystem recognition found on one volume (P18).",
    {
        {"id", "The recognition's opaque identity: pass it back; never parse or build one.",
         [](const FilesystemInfo& f) { return to_py_u64(f.id); }},
        {"volume", "The identity of the volume this recognition was attempted on.",
         [](const FilesystemInfo& f) { return to_py_u64(f.volume); }},
        {"kind", "The recognized filesystem's kind in its own spelling; None where recognition was refused.",
         [](const FilesystemInfo& f) { return to_py_optional(f.kind); }},
        {"label", "The label answer; None where recognition was refused — the absence of a filesystem, never of a "
                  "label.",
         [](const FilesystemInfo& f) -> PyObject* { return f.label ? make_volume_label(*f.label) : none(); }},
        {"cluster_bytes", "Bytes per cluster as the filesystem declares it.",
         [](const FilesystemInfo& f) { return to_py_optional_u64(f.cluster_bytes); }},
        {"cluster_count", "The number of clusters.", [](const FilesystemInfo& f) { return to_py_optional_u64(f.cluster_count); }},
        {"sectors_per_track", "As the filesystem's structures declare it.",
         [](const FilesystemInfo& f) { return to_py_optional_u64(f.sectors_per_track); }},
        {"heads", "As the filesystem's structures declare it.", [](const FilesystemInfo& f) { return to_py_optional_u64(f.heads); }},
        {"cylinders", "As the filesystem's structures imply it.",
         [](const FilesystemInfo& f) { return to_py_optional_u64(f.cylinders); }},
        {"evidence", "The recognition's evidence lines.", [](const FilesystemInfo& f) { return text_list(f.evidence); }},
        {"issues", "The message text of each failure the recognition met.",
         [](const FilesystemInfo& f) { return issue_texts(f.issues); }},
    },
};

// This reads the DiskReport stored in the record; the reference is valid as long as self is.
const DiskReport& report_of(PyObject* self) { return detail::record_value<DiskReport>(self); }

// One integer argument, unsigned 64-bit, converted as every method converts it.
std::optional<std::uint64_t> identity_argument(const char* function, const char* name, PyObject* args,
                                               PyObject* kwargs) {
  // The table is not static because the parameter name comes from the caller, so it is built per
  // call.
  const Param params[] = {{name}};
  PyObject* values[1];
  // If extraction or conversion fails, the result is nullopt and the caller returns nullptr at
  // once.
  if (!extract_args(function, params, args, kwargs, values)) return std::nullopt;
  return arg_u64(values[0], name);
}

// A null pointer from a lookup means no match and becomes None. Otherwise the result is a new
// record built from the found value.
template <class T, RecordClass<T>* Class>
PyObject* record_or_none(const T* found) {
  return found ? make_record<T, Class>(*found) : none();
}

// A missing id is an answer, not an error: region(99) on a report with no region 99 returns None.
PyObject* region(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded(self, [&]() -> PyObject* {
    const auto id = identity_argument("region", "id", args, kwargs);
    if (!id) return nullptr;
    return record_or_none<RegionInfo, &g_region_info>(report_region(report_of(self), *id));
  });
}

// This has the same shape as region but looks in the report's volumes.
PyObject* volume(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded(self, [&]() -> PyObject* {
    const auto id = identity_argument("volume", "id", args, kwargs);
    if (!id) return nullptr;
    return record_or_none<VolumeInfo, &g_volume_info>(report_volume(report_of(self), *id));
  });
}

// The parameter is named volume, not id, so it is called as filesystem_on(volume=3) or
// positionally.
PyObject* filesystem_on(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded(self, [&]() -> PyObject* {
    const auto id = identity_argument("filesystem_on", "volume", args, kwargs);
    if (!id) return nullptr;
    return record_or_none<FilesystemInfo, &g_filesystem_info>(report_filesystem_on(report_of(self), *id));
  });
}

// Under METH_NOARGS the second argument is unused. The count covers every composed volume, whether
// or not a filesystem was found on it.
PyObject* composed_volume_count(PyObject* self, PyObject*) {
  return guarded(self, [&] { return to_py_u64(report_of(self).volumes.size()); });
}

// This is exposed as readable_filesystem_volume_count, and the counting rule lives in the core
// function of that name.
PyObject* readable_count(PyObject* self, PyObject*) {
  return guarded(self, [&] { return to_py_u64(readable_filesystem_volume_count(report_of(self))); });
}

// This casts a three-argument function to PyCFunction through a plain function pointer type; only
// the keyword methods need it.
#define KV_KEYWORDS(FN) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&FN))

// The keyword methods are cast and flagged METH_KEYWORDS. The two counts take no arguments and fit
// PyCFunction as they are.
PyMethodDef g_report_methods[] = {
    {"region", KV_KEYWORDS(region), METH_VARARGS | METH_KEYWORDS,
     "region($self, id)\n--\n\nThe region whose id equals id; None where none does."},
    {"volume", KV_KEYWORDS(volume), METH_VARARGS | METH_KEYWORDS,
     "volume($self, id)\n--\n\nThe volume whose id equals id; None where none does."},
    {"filesystem_on", KV_KEYWORDS(filesystem_on), METH_VARARGS | METH_KEYWORDS,
     "filesystem_on($self, volume)\n--\n\n"
     "The filesystem recognition attempted on the volume, or None. Absence is an answer: the volume still exists."},
    {"composed_volume_count", &composed_volume_count, METH_NOARGS,
     "composed_volume_count($self)\n--\n\nThe number of volumes, whatever was recognized on them."},
    {"readable_filesystem_volume_count", &readable_count, METH_NOARGS,
     "readable_filesystem_volume_count($self)\n--\n\n"
     "The number of volumes whose filesystem was actually read: a kind and no issue."},
    {nullptr, nullptr, 0, nullptr},
};

#undef KV_KEYWORDS

// Every list getter builds new records on each access, so two reads of regions give distinct
// lists. No repr function is given, hence the nullptr after the getters.
RecordClass<DiskReport> g_disk_report{
    classes::DiskReport, "kolvatine.DiskReport",
    "The complete layered inspection of one disk.",
    {
        {"device", "The one addressed device the image adapter supplied.",
         [](const DiskReport& r) { return make_record<DeviceInfo, &g_device_info>(r.device); }},
        {"content", "A stated outcome: \"blank\", \"schema\", \"direct-volume\" or \"unknown-nonblank\".",
         [](const DiskReport& r) { return to_py(content_outcome_spelling(r.content)); }},
        {"content_evidence", "Why no adapter claimed the content, for \"unknown-nonblank\" only.",
         [](const DiskReport& r) { return to_py_optional(r.content_evidence); }},
        {"partition_schema", "The recognized partition schema, or None.",
         [](const DiskReport& r) -> PyObject* {
           // The optional schema becomes None when no schema was recognized.
           if (!r.partition_schema) return none();
           return make_record<PartitionSchemaInfo, &g_partition_schema_info>(*r.partition_schema);
         }},
        {"regions", "Every region the schema declares, in the schema's order.",
         [](const DiskReport& r) { return make_record_list<RegionInfo, &g_region_info>(r.regions); }},
        {"volumes", "Every volume actually composed.",
         [](const DiskReport& r) { return make_record_list<VolumeInfo, &g_volume_info>(r.volumes); }},
        {"filesystems", "One record per volume on which recognition was attempted.",
         [](const DiskReport& r) { return make_record_list<FilesystemInfo, &g_filesystem_info>(r.filesystems); }},
    },
    nullptr,
    // The report is the one record with methods, beside its getters.
    g_report_methods,
};


}  // namespace

// These are getter and creator pairs for each record in this file.
PyTypeObject* disk_report_type() { return record_type<DiskReport, &g_disk_report>(); }
PyTypeObject* create_disk_report_type(PyObject* module) { return create_record_type<DiskReport, &g_disk_report>(module); }
PyTypeObject* device_info_type() { return record_type<DeviceInfo, &g_device_info>(); }
PyTypeObject* create_device_info_type(PyObject* module) { return create_record_type<DeviceInfo, &g_device_info>(module); }
PyTypeObject* partition_schema_info_type() { return record_type<PartitionSchemaInfo, &g_partition_schema_info>(); }
PyTypeObject* create_partition_schema_info_type(PyObject* module) { return create_record_type<PartitionSchemaInfo, &g_partition_schema_info>(module); }
PyTypeObject* region_info_type() { return record_type<RegionInfo, &g_region_info>(); }
PyTypeObject* create_region_info_type(PyObject* module) { return create_record_type<RegionInfo, &g_region_info>(module); }
PyTypeObject* volume_info_type() { return record_type<VolumeInfo, &g_volume_info>(); }
PyTypeObject* create_volume_info_type(PyObject* module) { return create_record_type<VolumeInfo, &g_volume_info>(module); }
PyTypeObject* filesystem_info_type() { return record_type<FilesystemInfo, &g_filesystem_info>(); }
PyTypeObject* create_filesystem_info_type(PyObject* module) { return create_record_type<FilesystemInfo, &g_filesystem_info>(module); }

// The report is taken by value and moved into the record, so a caller handing over a temporary
// avoids a copy.
PyObject* make_disk_report(DiskReport report) {
  return make_record<DiskReport, &g_disk_report>(std::move(report));
}

}  // namespace kolvatine::py
