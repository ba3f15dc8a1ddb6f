// The flux presentation's handles: Bitstream, Bytestream and LocationBytes, with their report
// records. A layer of a session's medium is found again through the medium on every call; a
// layer materialized outside one is owned by its handle.
#pragma once

#include <cstdint>
#include <memory>
#include <variant>

#include "flux/ladder/bitstream.hpp"
#include "flux/ladder/bytestream.hpp"
#include "python/classes/shared_session.hpp"

namespace kolvatine::py {

// A layer of a session's medium: the session and the media id, never the medium itself.
struct SessionLayer {
  SessionRef session;
  std::uint64_t media_id = 0;
};
using BitstreamProvider = std::variant<SessionLayer, std::shared_ptr<const Bitstream>>;
using BytestreamProvider = std::variant<SessionLayer, std::shared_ptr<const Bytestream>>;

PyObject* make_bitstream(const Bitstream& layer, BitstreamProvider provider);
PyObject* make_bytestream(const Bytestream& layer, BytestreamProvider provider);

PyTypeObject* create_bitstream_type(PyObject* module);
PyTypeObject* create_bitstream_report_type(PyObject* module);
PyTypeObject* create_bitstream_location_type(PyObject* module);
PyTypeObject* create_bytestream_type(PyObject* module);
PyTypeObject* create_bytestream_report_type(PyObject* module);
PyTypeObject* create_bytestream_location_type(PyObject* module);
PyTypeObject* create_location_bytes_type(PyObject* module);

}  // namespace kolvatine::py
