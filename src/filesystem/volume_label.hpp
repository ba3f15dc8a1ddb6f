// A volume's label answered whole: the name, the source that decided it, and every reading taken.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kolvatine {

struct LabelReading {
  // A stable spelling such as "root-directory-entry" or "boot-record-field".
  std::string source;
  // Absent where the volume has no such field; empty where the field is present and blank.
  std::optional<std::string> stored;
  bool operator==(const LabelReading&) const = default;
};

struct VolumeLabel {
  // None for an unlabelled volume, including a format's own spelling of unlabelled.
  std::optional<std::string> name;
  std::optional<std::string> answered_by;
  std::vector<LabelReading> readings;
  bool operator==(const VolumeLabel&) const = default;
};

}  // namespace kolvatine
