// The catalog functions and the DeviceSlot record they hand out.
#pragma once

#include "python/frame/py.hpp"

namespace kolvatine::py {

PyTypeObject* device_slot_type();
PyTypeObject* create_device_slot_type(PyObject* module);

PyMethodDef* assurance_conditions_def();
PyMethodDef* device_slots_def();
PyMethodDef* formats_def();
PyMethodDef* geometry_sources_def();
PyMethodDef* new_media_kinds_def();
PyMethodDef* recordings_def();
PyMethodDef* partition_schemes_def();
PyMethodDef* partition_types_def();

}  // namespace kolvatine::py
