// The DiskReport record and the device, schema, region, volume and filesystem records it hands
// out; and the VolumeLabel and LabelReading records a filesystem record carries.
#pragma once

#include "filesystem/volume_label.hpp"
#include "session/inspection.hpp"
#include "python/frame/py.hpp"

namespace kolvatine::py {

PyTypeObject* disk_report_type();
PyTypeObject* device_info_type();
PyTypeObject* partition_schema_info_type();
PyTypeObject* region_info_type();
PyTypeObject* volume_info_type();
PyTypeObject* filesystem_info_type();

PyObject* make_disk_report(DiskReport report);

}  // namespace kolvatine::py
