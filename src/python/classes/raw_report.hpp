// The RawReport record: what a raw rendition carried, or will carry, of one medium.
#pragma once

#include "render/raw_rendition.hpp"
#include "python/frame/py.hpp"

namespace kolvatine::py {

PyTypeObject* raw_report_type();
PyTypeObject* create_raw_report_type(PyObject* module);
PyObject* make_raw_report(RawReport report);

}  // namespace kolvatine::py
