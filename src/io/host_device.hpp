// The claimed container file an image is opened over: a Device that can also describe itself.
#pragma once

#include <string>

#include "io/device.hpp"

namespace kolvatine {

class HostDevice : public Device {
 public:
  // The device's structural form, shown inside an image's own.
  virtual std::string debug_form() const = 0;
};

}  // namespace kolvatine
