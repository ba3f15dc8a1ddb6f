/*
 * Serves an opened ImageDisk artifact from its decoded content held in memory, and refuses every
 * write with one shared error. ImdImage::read_at first asks check_recovered, which binary-searches
 * the ascending hole list for a span touching a never-recovered sector. Only then does it call
 * read_filling_holes, which bounds the span by the content length and copies the bytes.
 * ImdExtentFillDevice skips the first step, so a cache filled through it sees holes as zeros, and
 * its readers must call check_recovered themselves.
 */
#include "image/imd_image.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "common/checked.hpp"
#include "common/format_text.hpp"
#include "common/quote.hpp"

namespace kolvatine {

namespace {

// offset + length, or the greatest value where the sum overflows.
std::uint64_t saturating_end(std::uint64_t offset, std::uint64_t length) {
  // Saturating keeps the hole test conservative: an overflowing span counts as reaching the
  // content's end, so any hole from its offset onward still overlaps.
  return checked_add(offset, length).value_or(std::numeric_limits<std::uint64_t>::max());
}

}  // namespace

Error imd_write_refusal() {
  return imd_error(ErrorCategory::Unsupported,
                   "this release reads ImageDisk and does not write it: a record's encoded length changes with its "
                   "contents, so a write relocates every record after it and re-encodes the container");
}

std::uint64_t ImdExtentFillDevice::len() const { return image_.len(); }

Status ImdExtentFillDevice::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) {
  return image_.read_filling_holes(offset, buffer);
}

Status ImdExtentFillDevice::write_at(std::uint64_t, std::span<const std::uint8_t>) {
  return fail(imd_write_refusal());
}

ImdImage::ImdImage(std::unique_ptr<HostDevice> host, ImdDecoded decoded)
    : host_(std::move(host)),
      extent_(std::move(decoded.extent)),
      geometry_(decoded.geometry),
      evidence_(std::move(decoded.evidence)) {}

Status ImdImage::check_recovered(std::uint64_t offset, std::uint64_t length) const {
  const std::uint64_t end = saturating_end(offset, length);
  // Holes are ascending and disjoint: the first ending after `offset` is the only one that can
  // be the first to overlap.
  const auto hole = std::upper_bound(extent_.holes.begin(), extent_.holes.end(), offset,
                                     [](std::uint64_t at, const ImdHole& h) { return at < h.end; });
  // Half-open overlap test. With a hole (512, 1024), offset 0 and length 512 give end 512, which
  // does not pass 512, so the read is served; length 513 gives end 513 and is refused.
  if (hole != extent_.holes.end() && hole->start < end)
    return fail(imd_error(ErrorCategory::Unavailable,
                          format_text("bytes {}..{} reach {}..{}, which the artifact records as a sector that was never "
                                      "recovered: the recording holds nothing there, and zeroes would be an answer "
                                      "nobody read",
                                      offset, end, hole->start, hole->end)));
  return {};
}

Status ImdImage::read_filling_holes(std::uint64_t offset, std::span<std::uint8_t> buffer) const {
  const std::uint64_t end = saturating_end(offset, buffer.size());
  if (!span_within(offset, buffer.size(), extent_.data.size()))
    return fail(imd_error(ErrorCategory::Unavailable, format_text("bytes {}..{} are past the {} this recording holds",
                                                                  offset, end, extent_.data.size())));
  // memcpy is skipped for an empty span, whose data() may be null; the bounds test above already
  // accepts it.
  if (!buffer.empty()) std::memcpy(buffer.data(), extent_.data.data() + offset, buffer.size());
  return {};
}

Status ImdImage::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) {
  // Recovery is checked before bounds, so a span that both touches a hole and runs past the
  // content is refused as never recovered.
  KV_CHECK(check_recovered(offset, buffer.size()));
  return read_filling_holes(offset, buffer);
}

Status ImdImage::write_at(std::uint64_t, std::span<const std::uint8_t>) { return fail(imd_write_refusal()); }

std::string ImdImage::debug_form() const {
  std::string evidence;
  for (const std::string& line : evidence_) evidence += (evidence.empty() ? "" : ", ") + quote_text(line);
  return format_text("ImdImage {{ host: {}, extent: {}, geometry: {}, evidence: [{}] }}", host_->debug_form(),
                     debug_imd_extent(extent_), debug_disk_descriptor(geometry_), evidence);
}

}  // namespace kolvatine
