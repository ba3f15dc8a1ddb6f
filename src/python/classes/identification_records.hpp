// The Identification record and the layer and layout records it hands out.
#pragma once

#include "open/identification.hpp"
#include "python/frame/py.hpp"

namespace kolvatine::py {

PyTypeObject* identification_type();
PyTypeObject* create_identification_type(PyObject* module);
PyTypeObject* layer_type();
PyTypeObject* create_layer_type(PyObject* module);
PyTypeObject* size_information_type();
PyTypeObject* create_size_information_type(PyObject* module);
PyTypeObject* archive_layout_type();
PyTypeObject* create_archive_layout_type(PyObject* module);
PyTypeObject* image_layout_type();
PyTypeObject* create_image_layout_type(PyObject* module);
PyTypeObject* disk_layout_type();
PyTypeObject* create_disk_layout_type(PyObject* module);
PyTypeObject* track_sector_layout_type();
PyTypeObject* create_track_sector_layout_type(PyObject* module);
PyTypeObject* filesystem_layout_type();
PyTypeObject* create_filesystem_layout_type(PyObject* module);

// Builds every layer's layout object once, here; a failure discards what was built.
PyObject* make_identification(const Identification& identification);

}  // namespace kolvatine::py
