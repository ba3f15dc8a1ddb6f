// A physical-disk artifact opened under a claim, and what can be made of the open image: a new
// artifact, the d64, g64 and p64 renditions, and the 1541 bitstream. Nothing here changes the
// image, and every file written is new.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/error.hpp"
#include "flux/containers/p64_format.hpp"
#include "flux/ladder/bitstream.hpp"
#include "flux/physical/physical_disk_image.hpp"
#include "flux/rendition/d64_rendition.hpp"
#include "flux/rendition/g64_rendition.hpp"
#include "io/device.hpp"
#include "os/file_handle.hpp"

namespace kolvatine {

inline constexpr const char* kFluxImageFormatId = "kolvatine";
inline constexpr const char* kFluxImageFormatName = "Kolvatine physical disk image";

struct OpenFluxImage {
  PhysicalDiskImage image;  // with its point cache attached
  std::string path;         // as given
  // The deny-write claim on the artifact, held until the image is closed.
  SharedFile claim;
  AccessMode access = AccessMode::ReadOnly;
};

// Refusals: the claim's ("cannot claim '{}' for reading: ..." is locked), "cannot size '{}': {}"
// (io), "'{}' is {} bytes, which is larger than any image of a disk in this device class"
// (invalid image, "kolvatine"), "cannot read '{}': {}" (io), session storage's and the artifact
// reader's. A failed open holds nothing.
Result<OpenFluxImage> open_flux_image(const std::string& path, std::uint64_t cache_bytes);

// Releases the claim and the backing; the image then serves no point.
void close_flux_image(OpenFluxImage& open);

// The d64 rendition put in place at `destination` (which must not exist), its report naming the
// destination. Refusals: the rendition's (nothing is created), then the placement's.
Result<D64Report> write_d64_file(const PhysicalDiskImage& image, const std::string& destination);

// The g64 rendition put in place at `destination` (which must not exist), its report naming the
// destination. Refusals: the rendition's (nothing is created), then the placement's.
Result<G64Report> write_g64_file(const PhysicalDiskImage& image, const std::string& destination);

// What a P64 written from the image would carry and lose: the P64 account of the served
// projection with the projection's own losses added, sorted by code. Nothing is written.
Result<P64Report> describe_p64(const PhysicalDiskImage& image);

// The served projection written as a new P64 at `destination`; its report is describe_p64's
// with the destination named in its evidence. Refusals: the projection's, then the writer's.
Result<P64Report> write_p64_file(const PhysicalDiskImage& image, const std::string& destination);

// The served projection clocked through the c1541 profile's read channel into a new bitstream
// bounded by `cache_bytes`. The projection's losses are not carried: the bitstream states the
// image's provenance and the channel that produced it.
Result<std::shared_ptr<const Bitstream>> materialize_image_bitstream(const PhysicalDiskImage& image,
                                                                     std::uint64_t cache_bytes);

}  // namespace kolvatine
