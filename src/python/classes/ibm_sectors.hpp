// The IbmSectors handle and its records: an FM or MFM recording's own sectors, owned by the
// handle and shared with every partition and space composed over them.
#pragma once

#include <memory>

#include "flux/ibm/sectors.hpp"
#include "python/frame/py.hpp"

namespace kolvatine::py {

PyObject* make_ibm_sectors(std::shared_ptr<const IbmSectors> layer);

PyTypeObject* create_ibm_sectors_type(PyObject* module);
PyTypeObject* create_ibm_sector_report_type(PyObject* module);
PyTypeObject* create_ibm_sector_claim_type(PyObject* module);
PyTypeObject* create_ibm_geometry_type(PyObject* module);

}  // namespace kolvatine::py
