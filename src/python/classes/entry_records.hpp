// The Entry, EntryFact, VolumeLabel and LabelReading records.
#pragma once

#include <vector>

#include "filesystem/namespace_catalog.hpp"
#include "filesystem/volume_label.hpp"
#include "python/frame/py.hpp"

namespace kolvatine::py {

PyTypeObject* entry_type();
PyTypeObject* entry_fact_type();
PyTypeObject* volume_label_type();
PyTypeObject* label_reading_type();

PyObject* make_entry(const Entry& entry);
PyObject* make_entry_list(const std::vector<Entry>& entries);
PyObject* make_volume_label(const VolumeLabel& label);

}  // namespace kolvatine::py
