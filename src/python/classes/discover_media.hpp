/*
 * Declares the accessor for the discover_media method definition.
 */
#pragma once

#include "python/frame/py.hpp"

namespace kolvatine::py {

PyMethodDef* discover_media_def();

}  // namespace kolvatine::py
