// FluxImage: one kolvatine physical-disk image opened from its artifact under a deny-write
// claim, with the records of what it holds and of what its renditions carry.
#pragma once

#include "python/frame/py.hpp"

namespace kolvatine::py {

PyTypeObject* create_flux_image_type(PyObject* module);
PyTypeObject* create_flux_image_report_type(PyObject* module);
PyTypeObject* create_flux_hole_type(PyObject* module);
PyTypeObject* create_flux_orbit_type(PyObject* module);
PyTypeObject* create_flux_write_report_type(PyObject* module);
PyTypeObject* create_d64_report_type(PyObject* module);
PyTypeObject* create_d64_block_type(PyObject* module);
PyTypeObject* create_g64_report_type(PyObject* module);
PyTypeObject* create_g64_half_track_type(PyObject* module);
PyTypeObject* create_p64_report_type(PyObject* module);
PyTypeObject* create_p64_half_track_type(PyObject* module);

}  // namespace kolvatine::py
