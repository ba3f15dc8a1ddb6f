// A loaded medium of one of four kinds, and its entry in a session's pool. Every verb looks at
// the kind first (medium_verbs.hpp).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "image/disk_image.hpp"
#include "image/format_descriptor.hpp"
#include "io/cache.hpp"
#include "io/cached_source.hpp"
#include "model/articles.hpp"
#include "model/assurance.hpp"
#include "model/attachment.hpp"
#include "model/authored_kinds.hpp"
#include "model/device_types.hpp"
#include "model/geometry.hpp"
#include "model/layouts.hpp"
#include "partition/partition.hpp"

namespace kolvatine {

inline constexpr const char kUnnamedMedium[] = "this medium (its source handle has no recoverable name)";

// A sector image opened under a claim, behind its write-back cache and read-ahead source.
struct DiskMedium {
  std::optional<std::uint64_t> declared_block_size;
  Assurance assurance;
  // The artifact the medium was loaded from (for an image out of an archive, the archive).
  std::optional<std::string> path_text;
  // The image's own name (for an image out of an archive, the entry name).
  std::optional<std::string> image_path;
  // Where a recovery journal for this artifact lives; none without a path to derive it from,
  // and never for an image read out of an archive member.
  std::optional<std::string> journal_path;
  ReadableNarrowing narrowing;
  std::unique_ptr<DiskImage> image;
  const FormatDescriptor* format = nullptr;
  ContainerVersion container_version;
  std::optional<DeviceType> device_type;
  bool read_only = false;
  ClaimKind claim = ClaimKind::LibraryOpened;
  // The raw plane: the artifact's own bytes.
  std::unique_ptr<CachedSource> source;
  std::unique_ptr<SessionCache> cache;
  // Set by a commit that failed partway; every later verb that writes or reads content is
  // refused with it.
  std::optional<std::string> poison;
  const Article* article = nullptr;
  std::uint64_t cache_bytes = 0;
  bool block_addressed = true;
};

// An archive read as a medium. Only what the dispatch reads is held here; the archive reader
// fills the rest when it arrives.
struct ArchiveMedium {
  std::optional<std::string> name;
  std::string format_spelling;  // "zip", "7z"
  std::string title;            // "ZIP archive", "7z archive"
  std::uint64_t size = 0;
  AccessMode access = AccessMode::ReadOnly;
  bool caller_handed = false;
  Assurance assurance;
  std::unique_ptr<CachedSource> source;
};

// A medium the author created whole: a blank article, or a disk in the author's coordinates.
// Built by author_medium (authored.hpp).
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

// A flux recording loaded from a container. Only what the dispatch reads is held here.
struct FluxMediumRecord {
  std::optional<std::string> container_name;
  std::string format_spelling;
  std::string format_name;
  std::uint64_t source_size = 0;
  std::uint8_t device_index = 0;  // into the floppy table
  std::vector<std::string> evidence;
  Assurance assurance;
};

using Medium = std::variant<DiskMedium, ArchiveMedium, AuthoredMedium, FluxMediumRecord>;

struct PooledMedium {
  Geometry geometry;
  Medium medium;
  PartitionPool partitions;
  std::uint64_t id = 0;
  std::optional<Attachment> holder;
};

// "'{path}'", or the unnamed-medium text; an authored medium as "this authored medium (a {})".
std::string medium_name(const Medium& medium);
// "'{path}'" or the unnamed-medium text.
std::string quoted_name(const std::optional<std::string>& path);
// "media{}".
std::string display_media_id(std::uint64_t id);

// The device that recorded the medium's content: a disk image's settled type, a flux medium's
// floppy type, an authored medium's layout device once recorded; none otherwise.
std::optional<DeviceType> medium_device_type(const Medium& medium);
const Article& medium_article(const Medium& medium);
AccessMode medium_access(const Medium& medium);
const Assurance& medium_assurance(const Medium& medium);

}  // namespace kolvatine
