// Recording a published layout onto a pooled medium, as Partition.record_as asks it.
#pragma once

#include "catalog/layouts.hpp"
#include "common/error.hpp"
#include "session/medium.hpp"

namespace kolvatine {

// Partition.record_as on a pooled medium: only an authored medium reaches record_layout; then
// the pool is rebuilt as the recorded floppy's direct partition and the pooled geometry
// becomes the layout's. A medium loaded from an artifact, an archive and a flux medium are
// refused naming 'record_as'.
Status medium_record_as(PooledMedium& pooled, RecordingLayout code);

}  // namespace kolvatine
