// The kolvatine extension module: one exec step that publishes the constants, the Error
// class, the classes and the functions, and does nothing else.
#include "python/module.hpp"

#include <vector>

#include "catalog/defaults.hpp"
#include "python/classes/catalogs.hpp"
#include "python/classes/declared_loss.hpp"
#include "python/classes/discover_media.hpp"
#include "python/classes/entry_records.hpp"
#include "python/frame/errors.hpp"
#include "python/classes/space.hpp"
#include "python/classes/shared_session.hpp"
#include "python/classes/geometry_records.hpp"
#include "python/classes/identification_records.hpp"
#include "python/classes/inspection_records.hpp"
#include "python/classes/raw_report.hpp"

namespace kolvatine::py {

namespace {

constexpr const char kFallbackVersion[] = "0.1.0-alpha.1";

// Classes, in the order the module lists them.
const ClassEntry kClasses[] = {
    {"DeclaredLoss", &declared_loss_type},
    {"Identification", &identification_type},
    {"Layer", &layer_type},
    {"SizeInformation", &size_information_type},
    {"ArchiveLayout", &archive_layout_type},
    {"ImageLayout", &image_layout_type},
    {"DiskLayout", &disk_layout_type},
    {"TrackSectorLayout", &track_sector_layout_type},
    {"FilesystemLayout", &filesystem_layout_type},
    {"Discovery", &discovery_type},
    {"Session", &session_type},
    {"StorageDevice", &storage_device_type},
    {"Medium", &medium_type},
    {"Partition", &partition_type},
    {"DeviceSlot", &device_slot_type},
    {"Assurance", &assurance_type},
    {"Geometry", &geometry_type},
    {"GeometryReading", &geometry_reading_type},
    {"DiskReport", &disk_report_type},
    {"DeviceInfo", &device_info_type},
    {"RawReport", &raw_report_type},
    {"PartitionSchemaInfo", &partition_schema_info_type},
    {"RegionInfo", &region_info_type},
    {"VolumeInfo", &volume_info_type},
    {"FilesystemInfo", &filesystem_info_type},
    {"VolumeLabel", &volume_label_type},
    {"LabelReading", &label_reading_type},
    {"Entry", &entry_type},
    {"EntryFact", &entry_fact_type},
    {"StorageSpace", &storage_space_type},
    {"File", &file_type},
};

// Functions, in the order the module lists them.
const std::vector<FunctionEntry> kFunctions = {
    {"assurance_conditions", assurance_conditions_def()},
    {"device_slots", device_slots_def()},
    {"discover_media", discover_media_def()},
    {"formats", formats_def()},
    {"geometry_sources", geometry_sources_def()},
    {"new_media_kinds", new_media_kinds_def()},
    {"recordings", recordings_def()},
    {"partition_schemes", partition_schemes_def()},
    {"partition_types", partition_types_def()},
};

// Sets the attribute and appends its name to __all__.
int publish(PyObject* module, PyObject* all, const char* name, PyObject* value) {
  if (!value) return -1;
  if (PyModule_AddObjectRef(module, name, value) < 0) return -1;
  Ref text(PyUnicode_FromString(name));
  if (!text) return -1;
  return PyList_Append(all, text.get());
}

Ref installed_version() {
  Ref metadata(PyImport_ImportModule("importlib.metadata"));
  if (metadata) {
    Ref version(PyObject_CallMethod(metadata.get(), "version", "s", "kolvatine"));
    if (version && PyUnicode_Check(version.get())) return version;
  }
  PyErr_Clear();
  return Ref(PyUnicode_FromString(kFallbackVersion));
}

int exec_module(PyObject* module) {
  return barrier<int>(-1, [&]() -> int {
    Ref all(PyList_New(0));
    if (!all) return -1;
    if (PyModule_AddObjectRef(module, "__all__", all.get()) < 0) return -1;

    Ref version = installed_version();
    if (publish(module, all.get(), "__version__", version.get()) < 0) return -1;
    Ref cache_bytes(PyLong_FromUnsignedLongLong(kDefaultCacheBytes));
    if (publish(module, all.get(), "DEFAULT_CACHE_BYTES", cache_bytes.get()) < 0) return -1;
    if (publish(module, all.get(), "Error", error_class()) < 0) return -1;
    for (const ClassEntry& entry : kClasses) {
      if (publish(module, all.get(), entry.name, reinterpret_cast<PyObject*>(entry.create())) < 0) return -1;
    }
    Ref module_name(PyUnicode_FromString("kolvatine"));
    if (!module_name) return -1;
    for (const FunctionEntry& entry : kFunctions) {
      Ref function(PyCFunction_NewEx(entry.def, nullptr, module_name.get()));
      if (publish(module, all.get(), entry.name, function.get()) < 0) return -1;
    }
    return 0;
  });
}

PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
    {0, nullptr},
};

PyModuleDef g_module = {
    PyModuleDef_HEAD_INIT,
    "kolvatine",
    "",
    0,
    nullptr,
    g_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace kolvatine::py

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_kolvatine() {
  return PyModuleDef_Init(&kolvatine::py::g_module);
}
