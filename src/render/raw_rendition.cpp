#include "render/raw_rendition.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "common/checked.hpp"
#include "common/format_text.hpp"
#include "io/claim.hpp"
#include "io/placement.hpp"
#include "session/medium_verbs.hpp"
#include "os/copy_range.hpp"
#include "os/files.hpp"
#include "os/writeback.hpp"

namespace kolvatine {

namespace {

// The rendition streams in pieces of whole sectors of about this size: the artifact is the
// content's first artifact_bytes bytes, since the recording's order is the content's own.
constexpr std::uint64_t kRenderChunk = std::uint64_t{4} << 20;

Error io_error(std::string reason) { return Error::io(ErrorCategory::Io, std::move(reason)); }

SessionCache* content_cache(Medium& medium) {
  if (auto* d = std::get_if<DiskMedium>(&medium)) return d->cache.get();
  if (auto* a = std::get_if<AuthoredMedium>(&medium); a && a->content_size) return a->cache.get();
  return nullptr;
}

LossAccount rendition_loss(const Medium& medium, std::uint64_t content, std::uint64_t artifact) {
  LossAccount account;
  const Article& article = medium_article(medium);
  declare_loss(account, "article",
               format_text("the article the medium is \u2014 '{}' ({}) \u2014 and every passive fact it carries; a raw "
                           "artifact records bytes and no ecosystem, so a reader of the result declares the article "
                           "itself",
                           article.id, article.name),
               1);
  if (const std::optional<DeviceType> device = medium_device_type(medium)) {
    declare_loss(account, "device-type",
                 format_text("the device the content is recorded by ('{}'), which a raw artifact does not state and a "
                             "load of the result declares",
                             device_type_spelling(*device)),
                 1);
  } else {
    declare_loss(account, "device-type",
                 "that no device recorded this content at all, which is a fact about it a raw artifact has nowhere "
                 "to put",
                 1);
  }
  if (const auto* authored = std::get_if<AuthoredMedium>(&medium)) {
    declare_loss(account, "authored-provenance",
                 format_text("that an author created this medium whole as '{}', which is the third fact class and "
                             "travels no further than this session",
                             authored->kind->spelling),
                 1);
    if (authored->recorded)
      declare_loss(account, "recorded-layout",
                   format_text("the layout its author recorded onto it ('{}'); the bytes that layout wrote are in the "
                               "artifact, and the fact that a declaration rather than a disk put them there is not",
                               recording_layout_record(*authored->recorded).spelling),
                   1);
  }
  const std::vector<std::string>& evidence = medium_assurance(medium).evidence;
  if (!evidence.empty())
    declare_loss(account, "provenance-evidence",
                 "the assurance evidence the medium carries \u2014 what was established about it, and how \u2014 which "
                 "a raw artifact has no room for",
                 evidence.size());
  if (content > artifact)
    declare_loss(account, "content-past-the-coordinates",
                 "bytes the medium holds beyond what its coordinates address; the rendition writes the recording, and "
                 "these are outside it",
                 content - artifact);
  return sort_declared_loss(std::move(account));
}

RawReport report_of(RawPlan plan, std::optional<std::string> path) {
  RawReport report;
  report.declared_loss = std::move(plan.declared_loss);
  report.path = std::move(path);
  report.artifact_bytes = plan.artifact_bytes;
  report.sectors_written = plan.sectors;
  report.geometry = plan.coordinates;
  report.uncommitted_extents = plan.uncommitted_extents;
  return report;
}

// Fills `piece` (whole sectors from `at`) from the device. A piece that fails as a whole is read
// again sector by sector, so the refusal is the one the first failing sector gives, as it
// would be had every sector been read on its own.
Status read_piece(Device& device, std::uint64_t at, std::span<std::uint8_t> piece, std::uint64_t sector_bytes) {
  Status whole = device.read_at(at, piece);
  if (whole || sector_bytes > piece.size()) return whole;
  for (std::uint64_t done = 0; done < piece.size(); done += sector_bytes)
    KV_CHECK(device.read_at(at + done, piece.subspan(done, sector_bytes)));
  return {};
}

}  // namespace

Result<Device*> content_device(Medium& medium, std::string_view verb) {
  if (auto refusal = content_kind_refusal(medium, verb)) return fail(std::move(*refusal));
  if (auto* d = std::get_if<DiskMedium>(&medium)) {
    if (d->poison) return fail(io_error(*d->poison));
    return d->image.get();
  }
  return std::get<AuthoredMedium>(medium).storage.get();
}

Result<std::uint64_t> uncommitted_extent_count(Medium& medium) {
  SessionCache* cache = content_cache(medium);
  if (!cache || cache->is_clean()) return 0;
  // Each dirty offset once, whether resident or in its spill slot; the jobs still writing
  // slots finish first so that every slot can be read.
  cache->wait_in_flight();
  std::uint64_t count = 0;
  KV_CHECK(cache->for_each_dirty_extent([&](std::uint64_t, std::span<const std::uint8_t>) -> Status {
    ++count;
    return {};
  }));
  return count;
}

Result<RawPlan> plan_raw_rendition(PooledMedium& pooled, std::string_view verb) {
  Medium& medium = pooled.medium;
  const std::string name = medium_name(medium);
  const std::uint64_t content = KV_TRY(content_size(medium, verb));
  RawPlan plan;
  plan.uncommitted_extents = KV_TRY(uncommitted_extent_count(medium));
  plan.coordinates = KV_TRY(geometry_rule_refusal(pooled.geometry, name));
  const GeometryCoordinates& c = plan.coordinates;
  std::optional<std::uint64_t> sectors = checked_mul<std::uint64_t>(c.cylinders, c.heads);
  if (sectors) sectors = checked_mul<std::uint64_t>(*sectors, c.sectors_per_track);
  const std::optional<std::uint64_t> bytes = sectors ? checked_mul<std::uint64_t>(*sectors, c.sector_bytes) : std::nullopt;
  if (!bytes)
    return fail(Error::io(ErrorCategory::Unsupported,
                          format_text("{} states coordinates addressing more bytes than any medium can hold, so there "
                                      "is no artifact to write them into",
                                      name),
                          "not-sector-addressed"));
  if (content < *bytes)
    return fail(Error::io(
        ErrorCategory::Unsupported,
        format_text("{} states coordinates addressing {} bytes and holds {}: a raw rendition writes every sector the "
                    "coordinates address, and this medium cannot be walked to the end of its own",
                    name, *bytes, content)));
  plan.sectors = *sectors;
  plan.artifact_bytes = *bytes;
  plan.declared_loss = rendition_loss(medium, content, *bytes);
  return plan;
}

namespace detail {

Status render_raw(const std::string& destination, const RawPlan& plan, Device& device,
                  const std::function<void(const std::string& temp)>& before_move) {
  // A failed existence check is no answer either way; the no-replace move still guards.
  if (auto exists = os::path_exists(destination); exists && *exists)
    return fail(io_error(format_text("cannot write '{}': something is already there, and a destination this library "
                                     "did not create is never overwritten",
                                     destination)));
  const std::string temp = temp_artifact_name(destination);
  SharedFile file = KV_TRY(create_new_claimed(temp));
  auto abandon = [&](Error error) -> Status {
    file.reset();
    (void)os::remove_file(temp);
    return fail(std::move(error));
  };

  const std::uint64_t sector = plan.coordinates.sector_bytes;
  // Whole sectors to a piece where a sector fits one; a sector larger than a piece is streamed
  // in pieces of its own, and its buffer is never as large as the sector.
  const std::uint64_t step = sector != 0 && sector <= kRenderChunk ? kRenderChunk / sector * sector : kRenderChunk;
  std::vector<std::uint8_t> buffer;
  std::uint64_t written = 0;
  // Each piece is sent toward storage as soon as it is written, so that the disk works while
  // the next piece is read and the flush at the end finds little left to do.
  while (written < plan.artifact_bytes) {
    const std::uint64_t n = std::min(step, plan.artifact_bytes - written);
    // Content that is a run of a file is copied by the kernel. A piece it copies short or not
    // at all is read and written below from where the copy stopped, so that a failure is
    // refused as reading the device would refuse it.
    std::uint64_t copied = 0;
    if (const std::optional<FileRun> run = device.file_run(written, n)) {
      if (auto moved = os::copy_file_run(*run->file, run->offset, *file, written, n)) copied = *moved;
      // The rest is read from a sector's start, as the pieces are.
      if (copied < n && sector != 0 && sector <= n) copied = copied / sector * sector;
    }
    if (copied < n) {
      if (buffer.empty()) buffer.resize(static_cast<std::size_t>(std::min(step, plan.artifact_bytes)));
      const std::span<std::uint8_t> piece(buffer.data(), static_cast<std::size_t>(n - copied));
      if (Status read = read_piece(device, written + copied, piece, sector); !read)
        return abandon(std::move(read).error());
      if (OsStatus put = write_all_at(*file, written + copied, piece); !put)
        return abandon(io_error(format_text("cannot write '{}': {}", temp, put.error().text())));
    }
    os::start_writeback(*file, written, n);
    written += n;
  }
  if (written != plan.artifact_bytes)
    return abandon(io_error(format_text(
        "the rendition planned {} bytes and produced {}; nothing is put in place at '{}' on a count that does not hold",
        plan.artifact_bytes, written, destination)));
  if (OsStatus synced = file->sync(); !synced)
    return abandon(io_error(format_text("cannot commit '{}' to storage: {}", temp, synced.error().text())));
  file.reset();
  if (before_move) before_move(temp);
  return place_artifact(temp, destination);
}

}  // namespace detail

Status render_raw(const std::string& destination, const RawPlan& plan, Device& device) {
  return detail::render_raw(destination, plan, device, nullptr);
}

Result<RawReport> medium_describe_raw(PooledMedium& pooled) {
  return report_of(KV_TRY(plan_raw_rendition(pooled, "describe_raw")), std::nullopt);
}

Result<RawReport> medium_write_raw(PooledMedium& pooled, const std::string& destination) {
  RawPlan plan = KV_TRY(plan_raw_rendition(pooled, "write_raw"));
  Device* device = KV_TRY(content_device(pooled.medium, "write_raw"));
  KV_CHECK(render_raw(destination, plan, *device));
  return report_of(std::move(plan), destination);
}

}  // namespace kolvatine
