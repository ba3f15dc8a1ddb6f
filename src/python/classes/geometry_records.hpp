// The Geometry, GeometryReading and Assurance records.
#pragma once

#include "open/assurance.hpp"
#include "open/geometry.hpp"
#include "python/frame/py.hpp"

namespace kolvatine::py {

// Each record comes as a pair of functions: one returns the record's type object and the other
// creates that type on the given module.
PyTypeObject* assurance_type();
PyTypeObject* create_assurance_type(PyObject* module);
PyTypeObject* geometry_type();
PyTypeObject* create_geometry_type(PyObject* module);
PyTypeObject* geometry_reading_type();
PyTypeObject* create_geometry_reading_type(PyObject* module);

// These turn a core value into a new Python record.
PyObject* make_assurance(const Assurance& assurance);
PyObject* make_geometry(const Geometry& geometry);

}  // namespace kolvatine::py
