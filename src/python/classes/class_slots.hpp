// The classes the kolvatine module publishes, in the order it lists them; each is the slot
// its type takes in the module's state.
#pragma once

#include "python/frame/module_state.hpp"

namespace kolvatine::py::classes {

enum : ClassSlot {
  DeclaredLoss,
  Identification,
  Layer,
  SizeInformation,
  ArchiveLayout,
  ImageLayout,
  DiskLayout,
  TrackSectorLayout,
  FilesystemLayout,
  Discovery,
  Session,
  StorageDevice,
  Medium,
  Partition,
  DeviceSlot,
  Assurance,
  Geometry,
  GeometryReading,
  DiskReport,
  DeviceInfo,
  RawReport,
  PartitionSchemaInfo,
  RegionInfo,
  VolumeInfo,
  FilesystemInfo,
  VolumeLabel,
  LabelReading,
  Entry,
  EntryFact,
  StorageSpace,
  File,
  FileSource,
  Count,
};
static_assert(Count <= kMaxClasses);

}  // namespace kolvatine::py::classes
