// The Identification record and the layer and layout records it hands out.
#pragma once

#include "open/identification.hpp"
#include "python/frame/py.hpp"

namespace kolvatine::py {

PyTypeObject* identification_type();
PyTypeObject* layer_type();
PyTypeObject* size_information_type();
PyTypeObject* archive_layout_type();
PyTypeObject* image_layout_type();
PyTypeObject* disk_layout_type();
PyTypeObject* track_sector_layout_type();
PyTypeObject* filesystem_layout_type();

// Builds every layer's layout object once, here; a failure discards what was built.
PyObject* make_identification(const Identification& identification);

}  // namespace kolvatine::py
