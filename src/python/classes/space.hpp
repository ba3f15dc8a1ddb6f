// How a StorageSpace or a File reaches its space again: the session, the medium, the partition
// ordinal and the declared namespace id, walked anew for every verb.
#pragma once

#include <optional>
#include <string>

#include "session/layer_door.hpp"
#include "session/space.hpp"
#include "python/classes/shared_session.hpp"

namespace kolvatine::py {

struct SpacePath {
  SessionRef session;
  std::optional<std::uint64_t> media_id;
  std::optional<std::uint32_t> ordinal;
  std::optional<std::string> declared_id;
  // A space over a recording's sector layer reaches it here rather than through a session.
  std::optional<LayerSource> layer;
};

// The facts a door recorded when it composed the space.
struct SpaceFacts {
  std::optional<std::uint64_t> volume_id;
  std::optional<std::uint64_t> start;
  std::optional<std::uint64_t> length;
  std::optional<std::string> kind;
};

SpaceFacts space_facts(const StorageSpace& space);
PyTypeObject* storage_space_type();
PyTypeObject* create_storage_space_type(PyObject* module);
PyTypeObject* file_type();
PyTypeObject* create_file_type(PyObject* module);
PyObject* make_storage_space(SpaceFacts facts, SpacePath path);

}  // namespace kolvatine::py
