/*
 * Exposes the PyMethodDef through which the module registers discover_media.
 */
#pragma once

#include "python/py.hpp"

namespace kolvatine::py {

PyMethodDef* discover_media_def();

}  // namespace kolvatine::py
