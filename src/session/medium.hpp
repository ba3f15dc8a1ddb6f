// A loaded medium of one of four kinds, and its entry in a session's pool. Each kind keeps its
// state and its own verbs in a file of its own (disk_medium, archive_medium, flux_medium,
// authored/authored_medium); every verb looks at the kind once (medium_verbs.hpp).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "authored/authored_medium.hpp"
#include "catalog/articles.hpp"
#include "catalog/attachment.hpp"
#include "catalog/device_types.hpp"
#include "common/path.hpp"
#include "filesystem/fat_memo.hpp"
#include "open/assurance.hpp"
#include "open/geometry.hpp"
#include "partition/partition.hpp"
#include "session/archive_medium.hpp"
#include "session/disk_medium.hpp"
#include "session/flux_medium_record.hpp"

namespace kolvatine {

using Medium = std::variant<DiskMedium, ArchiveMedium, AuthoredMedium, FluxMediumRecord>;

struct PooledMedium {
  Geometry geometry;
  Medium medium;
  PartitionPool partitions;
  std::uint64_t id = 0;
  std::optional<Attachment> holder;
  // What the FAT volumes at each start of the content were last read to be; each answers only
  // while the content's generation is the one it was stamped with.
  std::map<std::uint64_t, std::shared_ptr<FatMemo>> fat_memos;
};

// "'{path}'", or the unnamed-medium text; an authored medium as "this authored medium (a {})".
std::string medium_name(const Medium& medium);
// "media{}".
std::string display_media_id(std::uint64_t id);

// The device that recorded the medium's content: a disk image's settled type, a flux medium's
// floppy type, an authored medium's layout device once recorded; none otherwise.
std::optional<DeviceType> medium_device_type(const Medium& medium);
const Article& medium_article(const Medium& medium);
AccessMode medium_access(const Medium& medium);
const Assurance& medium_assurance(const Medium& medium);

}  // namespace kolvatine
