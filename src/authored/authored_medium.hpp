// A medium the author created whole: a blank article, or a disk in the author's coordinates.
// Its content, once it has any, is the session storage seen through the medium's cache. These
// are the verbs the medium's dispatch calls for this kind.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "catalog/articles.hpp"
#include "catalog/authored_coordinates.hpp"
#include "catalog/authored_kinds.hpp"
#include "catalog/device_types.hpp"
#include "catalog/layouts.hpp"
#include "common/error.hpp"
#include "io/cache.hpp"
#include "io/device.hpp"
#include "open/assurance.hpp"
#include "open/geometry.hpp"
#include "open/identification.hpp"
#include "partition/partition.hpp"

namespace kolvatine {

// Built by author_medium (author.hpp).
struct AuthoredMedium {
  const AuthoredKind* kind = nullptr;
  const Article* article = nullptr;
  // The author's stated coordinates; present exactly for chs-disk.
  std::optional<AuthoredCoordinates> coordinates;
  // Present for chs-disk from creation, and for a blank article once a layout was recorded;
  // the content is then the storage device seen through the cache.
  std::optional<std::uint64_t> content_size;
  std::unique_ptr<SessionCache> cache;
  std::unique_ptr<Device> storage;  // an AuthoredStorageDevice: the committed content
  std::optional<RecordingLayout> recorded;
  // Its evidence lines are the medium's provenance statements.
  Assurance assurance;
  Geometry geometry;
  // The bound declared at new_media, which content created later is given too.
  std::uint64_t cache_bytes = 0;
};

// "this authored medium (a {})".
std::string describe_authored(const AuthoredMedium& medium);

// The refusal of a verb that reads a medium the way an image format presents it.
Error authored_refusal(std::string_view verb, const std::string& name);
// The refusal of a content verb on a blank article, which holds no content.
Error authored_blank_refusal(std::string_view verb, const AuthoredMedium& medium);

// "this authored medium holds {} bytes and the {} at {} reaches past it", or nothing when the
// span lies inside the content.
Status check_authored_span(std::uint64_t size, std::uint64_t offset, std::uint64_t length, bool write);

// The content verbs; the caller has refused a blank article (content_size absent) already.
Status authored_content_read(AuthoredMedium& medium, std::uint64_t offset, std::span<std::uint8_t> buffer);
Status authored_content_write(AuthoredMedium& medium, std::uint64_t offset, std::span<const std::uint8_t> data);
// The cache written into the session storage; a commit needs no journal, there being no artifact.
Status authored_commit(AuthoredMedium& medium);

// The device that records it: the recorded layout's, none before.
std::optional<DeviceType> authored_device_type(const AuthoredMedium& medium);
// Its partition pool: a recorded floppy's direct partition, the author's coordinates', or the
// blank article's.
PartitionPool authored_partition_pool(const AuthoredMedium& medium);
// Its own record: the article, the provenance statements, and whether content is uncommitted.
Identification authored_identification(const AuthoredMedium& medium);

}  // namespace kolvatine
