// The kolvatine extension module: one exec step that publishes the constants, the Error
// class, the classes and the functions, and does nothing else. Every type it creates lives in
// the module's own state, so the module can be created again, in another interpreter or
// after its first instance is gone.
#include "python/module.hpp"

#include <vector>

#include "catalog/defaults.hpp"
#include "python/classes/catalogs.hpp"
#include "python/classes/class_slots.hpp"
#include "python/classes/declared_loss.hpp"
#include "python/classes/discover_media.hpp"
#include "python/classes/entry_records.hpp"
#include "python/classes/file_source.hpp"
#include "python/classes/geometry_records.hpp"
#include "python/classes/identification_records.hpp"
#include "python/classes/inspection_records.hpp"
#include "python/classes/raw_report.hpp"
#include "python/classes/shared_session.hpp"
#include "python/classes/space.hpp"
#include "python/frame/errors.hpp"

namespace kolvatine::py {

namespace {

constexpr const char kFallbackVersion[] = "0.1.0-alpha.1";

// Classes, in the order the module lists them.
const ClassEntry kClasses[] = {
    {"DeclaredLoss", classes::DeclaredLoss, &create_declared_loss_type},
    {"Identification", classes::Identification, &create_identification_type},
    {"Layer", classes::Layer, &create_layer_type},
    {"SizeInformation", classes::SizeInformation, &create_size_information_type},
    {"ArchiveLayout", classes::ArchiveLayout, &create_archive_layout_type},
    {"ImageLayout", classes::ImageLayout, &create_image_layout_type},
    {"DiskLayout", classes::DiskLayout, &create_disk_layout_type},
    {"TrackSectorLayout", classes::TrackSectorLayout, &create_track_sector_layout_type},
    {"FilesystemLayout", classes::FilesystemLayout, &create_filesystem_layout_type},
    {"Discovery", classes::Discovery, &create_discovery_type},
    {"Session", classes::Session, &create_session_type},
    {"StorageDevice", classes::StorageDevice, &create_storage_device_type},
    {"Medium", classes::Medium, &create_medium_type},
    {"Partition", classes::Partition, &create_partition_type},
    {"DeviceSlot", classes::DeviceSlot, &create_device_slot_type},
    {"Assurance", classes::Assurance, &create_assurance_type},
    {"Geometry", classes::Geometry, &create_geometry_type},
    {"GeometryReading", classes::GeometryReading, &create_geometry_reading_type},
    {"DiskReport", classes::DiskReport, &create_disk_report_type},
    {"DeviceInfo", classes::DeviceInfo, &create_device_info_type},
    {"RawReport", classes::RawReport, &create_raw_report_type},
    {"PartitionSchemaInfo", classes::PartitionSchemaInfo, &create_partition_schema_info_type},
    {"RegionInfo", classes::RegionInfo, &create_region_info_type},
    {"VolumeInfo", classes::VolumeInfo, &create_volume_info_type},
    {"FilesystemInfo", classes::FilesystemInfo, &create_filesystem_info_type},
    {"VolumeLabel", classes::VolumeLabel, &create_volume_label_type},
    {"LabelReading", classes::LabelReading, &create_label_reading_type},
    {"Entry", classes::Entry, &create_entry_type},
    {"EntryFact", classes::EntryFact, &create_entry_fact_type},
    {"StorageSpace", classes::StorageSpace, &create_storage_space_type},
    {"File", classes::File, &create_file_type},
    {"FileSource", classes::FileSource, &create_file_source_type},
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

// The name under which an interpreter's sys module keeps a weak reference to the kolvatine
// module whose state holds that interpreter's classes.
constexpr const char kClassesModuleKey[] = "_kolvatine_classes_module";

// The module instance whose classes this interpreter already uses, or none (borrowed).
PyObject* classes_module() {
  PyObject* ref = PySys_GetObject(kClassesModuleKey);
  if (!ref || !PyWeakref_CheckRef(ref)) return nullptr;
  PyObject* module = PyWeakref_GetObject(ref);
  return module && module != Py_None ? module : nullptr;
}

// The module's state: an instance created again in an interpreter where the first one is
// still alive shares that one's classes, so kolvatine.Error stays one class for everything
// the interpreter holds; otherwise the classes are made here and this instance is recorded
// as the one that made them. Another interpreter, or this one after it is finalized, makes
// its own.
int build_state(PyObject* module, ModuleState& state) {
  if (PyObject* live = classes_module()) return share_module_state(state, live);
  if (create_exception_classes(state) < 0) return -1;
  for (const ClassEntry& entry : kClasses)
    if (keep_class(state, entry.slot, entry.create(module)) < 0) return -1;
  Ref ref(PyWeakref_NewRef(module, nullptr));
  if (!ref) return -1;
  return PySys_SetObject(kClassesModuleKey, ref.get());
}

int exec_module(PyObject* module) {
  return barrier<int>(module, -1, [&]() -> int {
    ModuleState& state = module_state(module);
    if (build_state(module, state) < 0) return -1;
    Ref all(PyList_New(0));
    if (!all) return -1;
    if (PyModule_AddObjectRef(module, "__all__", all.get()) < 0) return -1;

    Ref version = installed_version();
    if (publish(module, all.get(), "__version__", version.get()) < 0) return -1;
    Ref cache_bytes(PyLong_FromUnsignedLongLong(kDefaultCacheBytes));
    if (publish(module, all.get(), "DEFAULT_CACHE_BYTES", cache_bytes.get()) < 0) return -1;
    if (publish(module, all.get(), "Error", state.error_class) < 0) return -1;
    for (const ClassEntry& entry : kClasses)
      if (publish(module, all.get(), entry.name, reinterpret_cast<PyObject*>(state.classes[entry.slot])) < 0) return -1;
    Ref module_name(PyUnicode_FromString("kolvatine"));
    if (!module_name) return -1;
    for (const FunctionEntry& entry : kFunctions) {
      Ref function(PyCFunction_NewEx(entry.def, module, module_name.get()));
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
    kModuleStateSize,
    nullptr,
    g_slots,
    &traverse_module_state,
    &clear_module_state,
    &free_module_state,
};

}  // namespace

}  // namespace kolvatine::py

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_kolvatine() {
  return PyModuleDef_Init(&kolvatine::py::g_module);
}
