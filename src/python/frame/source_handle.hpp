// Taking a caller's open file or descriptor as a load's source.
#pragma once

#include <optional>

#include "os/file_handle.hpp"
#include "python/frame/py.hpp"

namespace kolvatine::py {

// An owned, close-on-exec duplicate of the descriptor behind `object` (a file object with
// fileno(), or a descriptor number); nullopt with the exception set otherwise. The caller
// may close its own file at once.
std::optional<SharedFile> duplicate_source_handle(PyObject* object);

}  // namespace kolvatine::py
