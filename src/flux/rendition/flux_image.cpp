/*
 * Opens a physical-disk artifact under a read claim. After a size bound it reads the whole file
 * into memory, parses it into an image over new layer backing and attaches a point cache. The
 * claim handle is kept in OpenFluxImage until close_flux_image. The d64 and g64 writers render
 * fully before placing the bytes atomically, so a failed rendition creates no file. The P64 and
 * bitstream paths all start from the served projection, and both P64 reports also carry the
 * projection's losses.
 */
#include "flux/rendition/flux_image.hpp"

#include <vector>

#include "common/format_text.hpp"
#include "flux/containers/p64_account.hpp"
#include "flux/containers/p64_writer.hpp"
#include "flux/ladder/materialize_bitstream.hpp"
#include "flux/physical/artifact_layout.hpp"
#include "flux/physical/artifact_reader.hpp"
#include "flux/physical/image_error.hpp"
#include "flux/physical/served_projection.hpp"
#include "flux/profile/drive_profile.hpp"
#include "io/claim.hpp"
#include "io/placement.hpp"

namespace kolvatine {

Result<OpenFluxImage> open_flux_image(const std::string& path, std::uint64_t cache_bytes) {
  SharedFile file = KV_TRY(open_claimed(path, false));
  const auto size = file->size();
  if (!size) return fail_io(ErrorCategory::Io, format_text("cannot size '{}': {}", path, size.error().text()));
  // The size is bounded before the buffer is allocated, so an oversized file is refused without
  // being read or held.
  if (*size > kArtifactMostBytes) {
    return fail(image_refusal(format_text(
        "'{}' is {} bytes, which is larger than any image of a disk in this device class", path, *size)));
  }
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(*size));
  if (auto read = read_exact_at(*file, 0, bytes); !read) {
    return fail_io(ErrorCategory::Io, format_text("cannot read '{}': {}", path, read.error().text()));
  }
  LayerBacking backing = KV_TRY(create_layer_backing());
  // The file handle moves into the result as its claim. If parsing fails, the function returns
  // before that move.
  OpenFluxImage open{KV_TRY(read_physical_disk_artifact(bytes, std::move(backing))), path, std::move(file),
                     AccessMode::ReadOnly};
  // The cache is attached only once parsing has produced an image.
  attach_point_cache(open.image, cache_bytes);
  return open;
}

void close_flux_image(OpenFluxImage& open) {
  // The image is closed before the claim is dropped.
  close_image(open.image);
  open.claim.reset();
}

Result<D64Report> write_d64_file(const PhysicalDiskImage& image, const std::string& destination) {
  D64Rendition rendition = KV_TRY(render_d64(image));
  KV_CHECK(write_artifact_atomically(destination, rendition.bytes));
  // The path is set only after placement succeeds, so a refused write returns no report naming the
  // destination.
  rendition.report.path = destination;
  return std::move(rendition.report);
}

Result<G64Report> write_g64_file(const PhysicalDiskImage& image, const std::string& destination) {
  G64Rendition rendition = KV_TRY(render_g64(image));
  KV_CHECK(write_artifact_atomically(destination, rendition.bytes));
  rendition.report.path = destination;
  return std::move(rendition.report);
}

namespace {

// The projection's losses joined to the container's account, as describe and write both report.
P64Report with_projection_losses(P64Report report, const LossAccount& projection) {
  // Each projection loss is declared into the container's account, and the result is re-sorted so
  // the account stays ordered by code.
  for (const DeclaredLoss& loss : projection) declare_loss(report.declared_loss, loss.code, loss.detail, loss.count);
  report.declared_loss = sort_declared_loss(std::move(report.declared_loss));
  return report;
}

}  // namespace

Result<P64Report> describe_p64(const PhysicalDiskImage& image) {
  const ServedProjection projection = KV_TRY(served_projection(image));
  return with_projection_losses(KV_TRY(p64_account(projection.medium, std::nullopt)), projection.losses);
}

Result<P64Report> write_p64_file(const PhysicalDiskImage& image, const std::string& destination) {
  const ServedProjection projection = KV_TRY(served_projection(image));
  return with_projection_losses(KV_TRY(write_p64(projection.medium, destination)), projection.losses);
}

Result<std::shared_ptr<const Bitstream>> materialize_image_bitstream(const PhysicalDiskImage& image,
                                                                     std::uint64_t cache_bytes) {
  const ServedProjection projection = KV_TRY(served_projection(image));
  // The profile is found by the projected medium's family. A family with no enrolled profile is
  // refused rather than clocked with some other channel.
  const DriveProfile* profile = find_drive_profile(projection.medium.family());
  if (profile == nullptr) {
    return fail(image_refusal(format_text(
        "the image holds a medium of the family '{}', which no enrolled drive profile declares; there is no channel "
        "to clock it with",
        projection.medium.family())));
  }
  // The clocking uses the profile's own read channel, and the bitstream is bounded by the caller's
  // cache budget.
  return materialize_bitstream(projection.medium, *profile, profile->read_channel, cache_bytes);
}

}  // namespace kolvatine
