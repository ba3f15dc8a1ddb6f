// The FileSource handle: one file taken out of an archive medium's namespace as a load's
// source, riding the archive's claim until one load takes it.
#pragma once

#include <vector>

#include "archive/archive_file_source.hpp"
#include "common/error.hpp"
#include "python/frame/py.hpp"

namespace kolvatine::py {

PyTypeObject* file_source_type();
PyTypeObject* create_file_source_type(PyObject* module);

PyObject* make_file_source(FileSource source);
// A new list of fresh FileSource objects, in the order given.
PyObject* make_file_source_list(std::vector<FileSource> sources);
// Moves the state out, leaving the object consumed; refuses one consumed already.
Result<FileSource> take_file_source(PyObject* source);

}  // namespace kolvatine::py
