// The DiskReport record and the device, schema, region, volume and filesystem records it hands
// out; and the VolumeLabel and LabelReading records a filesystem record carries.
#pragma once

#include "filesystem/volume_label.hpp"
#include "session/inspection.hpp"
#include "python/frame/py.hpp"

namespace kolvatine::py {

PyTypeObject* disk_report_type();
PyTypeObject* create_disk_report_type(PyObject* module);
PyTypeObject* device_info_type();
PyTypeObject* create_device_info_type(PyObject* module);
PyTypeObject* partition_schema_info_type();
PyTypeObject* create_partition_schema_info_type(PyObject* module);
PyTypeObject* region_info_type();
PyTypeObject* create_region_info_type(PyObject* module);
PyTypeObject* volume_info_type();
PyTypeObject* create_volume_info_type(PyObject* module);
PyTypeObject* filesystem_info_type();
PyTypeObject* create_filesystem_info_type(PyObject* module);

PyObject* make_disk_report(DiskReport report);

}  // namespace kolvatine::py
