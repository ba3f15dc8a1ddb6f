// The C1541Sectors handle and its records: a Commodore 1541 recording's own sectors, owned by
// the handle and shared with every partition and space composed over them.
#pragma once

#include <memory>

#include "flux/c1541/sectors.hpp"
#include "python/frame/py.hpp"

namespace kolvatine::py {

PyObject* make_c1541_sectors(std::shared_ptr<const C1541Sectors> layer);

PyTypeObject* create_c1541_sectors_type(PyObject* module);
PyTypeObject* create_sector_report_type(PyObject* module);
PyTypeObject* create_sector_location_type(PyObject* module);
PyTypeObject* create_sector_claim_type(PyObject* module);
PyTypeObject* create_contested_address_type(PyObject* module);

}  // namespace kolvatine::py
