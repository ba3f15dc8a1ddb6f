// The Entry, EntryFact, VolumeLabel and LabelReading records.
#pragma once

#include <vector>

#include "filesystem/namespace_catalog.hpp"
#include "filesystem/volume_label.hpp"
#include "python/frame/py.hpp"

namespace kolvatine::py {

// Each of the four records gets a pair of functions: one returns its type object, and one takes
// the module to create that type. The make functions below turn core Entry and VolumeLabel values
// into Python objects.
PyTypeObject* entry_type();
PyTypeObject* create_entry_type(PyObject* module);
PyTypeObject* entry_fact_type();
PyTypeObject* create_entry_fact_type(PyObject* module);
PyTypeObject* volume_label_type();
PyTypeObject* create_volume_label_type(PyObject* module);
PyTypeObject* label_reading_type();
PyTypeObject* create_label_reading_type(PyObject* module);

PyObject* make_entry(const Entry& entry);
PyObject* make_entry_list(const std::vector<Entry>& entries);
PyObject* make_volume_label(const VolumeLabel& label);

}  // namespace kolvatine::py
