// A session's two pools behind its one mutex: the devices attached to its anonymous machine,
// and the media loaded into it under ids that are never reused. The caller holds the mutex.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "catalog/attachment.hpp"
#include "catalog/defaults.hpp"
#include "catalog/device_types.hpp"
#include "open/discovery.hpp"
#include "session/medium.hpp"

namespace kolvatine {

struct AttachedDevice {
  std::optional<std::uint64_t> held;
  Attachment attachment;
  AttachableDevice device;  // none for the archive receiver
};

struct SessionPools {
  std::vector<AttachedDevice> devices;
  // Entries keep their addresses while others come and go.
  std::vector<std::unique_ptr<PooledMedium>> media;
  std::uint64_t next_media_id = 0;
};

Result<PooledMedium*> admit_medium(SessionPools& pools, Medium medium);
Result<PooledMedium*> load_discovery(SessionPools& pools, Discovery discovery,
                                     std::uint64_t cache_bytes = kDefaultCacheBytes);
Result<PooledMedium*> load_discovery_as(SessionPools& pools, Discovery discovery, DeviceType device,
                                        std::uint64_t cache_bytes = kDefaultCacheBytes);
// Authors a medium whole (author_medium) and admits it; a refusal leaves the pool unchanged.
Result<PooledMedium*> new_media(SessionPools& pools, const AuthoredKindChoice& kind,
                                std::uint64_t cache_bytes = kDefaultCacheBytes);
Status release_media(SessionPools& pools, std::uint64_t media_id);
Status release_device(SessionPools& pools, const Attachment& attachment);

Result<AttachedDevice*> add_device(SessionPools& pools, AttachableDevice device);
Result<AttachedDevice*> add_device_at(SessionPools& pools, AttachableDevice device, std::uint32_t slot);
Result<AttachedDevice*> add_device_for(SessionPools& pools, const std::string& path, bool writable,
                                       std::uint64_t cache_bytes = kDefaultCacheBytes);

PooledMedium* find_medium(SessionPools& pools, std::uint64_t media_id);
AttachedDevice* find_device(SessionPools& pools, const Attachment& attachment);
std::vector<Attachment> list_devices(const SessionPools& pools);
std::vector<std::uint64_t> list_media(const SessionPools& pools);

// Links a pooled medium into a device, and severs the link (answering the id that left).
Status insert_medium(AttachedDevice& device, SessionPools& pools, std::uint64_t media_id);
Result<std::uint64_t> eject_medium(AttachedDevice& device, SessionPools& pools);

// The medium a discovery becomes (disk_medium for a disk image). Does not fail.
Medium medium_from_discovery(Discovery discovery, std::uint64_t cache_bytes);

// The partition pool and geometry admission establishes for a medium.
Result<PartitionPool> build_partition_pool(Medium& medium);
Geometry admission_geometry(Medium& medium, const PartitionPool& pool);

}  // namespace kolvatine
