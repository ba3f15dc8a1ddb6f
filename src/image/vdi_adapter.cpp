/*
 * Connects the VDI format to the adapter interface through a signature-and-version probe, a
 * read-only identification, and an open. Both identify and open parse the header first. A
 * differencing image is refused whenever no chain can be built: always in identify, and in open
 * when there is no name. Identification wraps the probe source in a host device and the parsed
 * image in a device whose flush does nothing. A named open composes the parent chain.
 */
#include "image/vdi_adapter.hpp"

#include <array>

#include "common/byte_order.hpp"
#include "common/format_text.hpp"
#include "io/identification_backing.hpp"
#include "image/vdi.hpp"
#include "image/vdi_chain.hpp"
#include "image/backing_file.hpp"
#include "image/virtual_disk_identify.hpp"

namespace kolvatine {

namespace {

const FormatDescriptor kVdiDescriptor{
    std::nullopt, "vdi", "VirtualBox disk image", "logical-block-512", true, true};

// The container device of an identification open: the artifact through its probe source, which
// refuses every write.
class IdentificationHost final : public HostDevice {
 public:
  explicit IdentificationHost(ProbeSource& source) : device_(source) {}
  std::uint64_t len() const override { return device_.len(); }
  Status read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) override { return device_.read_at(offset, buffer); }
  Status write_at(std::uint64_t offset, std::span<const std::uint8_t> data) override {
    return device_.write_at(offset, data);
  }
  // There is nothing buffered to write back: the device only forwards to the backing.
  Status flush() override { return {}; }
  std::string debug_form() const override { return "IdentificationBacking"; }

 private:
  IdentificationBacking device_;
};

// A VDI image opened for identification: flush does nothing.
class IdentificationVdi final : public Device {
 public:
  explicit IdentificationVdi(Vdi vdi) : vdi_(std::move(vdi)) {}
  std::uint64_t len() const override { return vdi_.header.disk_size; }
  Status read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) override { return vdi_read(vdi_, offset, buffer); }
  Status write_at(std::uint64_t offset, std::span<const std::uint8_t> data) override {
    return vdi_write(vdi_, offset, data);
  }
  Status flush() override { return {}; }

 private:
  Vdi vdi_;
};

}  // namespace

ImageClaim vdi_probe(const ProbeInput& input) {
  // The version word at 68 must be inside the head, so fewer than 72 bytes, or a signature
  // mismatch, makes no claim at all rather than a refusal.
  if (input.head.size() < 72 || load_le32(input.head.data() + VDI_SIGNATURE_OFFSET) != VDI_SIGNATURE) return NoClaim{};
  const std::uint32_t version = load_le32(input.head.data() + 68);
  // The version word packs the major version in its upper 16 bits and the minor in its lower, so
  // 0x00010001 reads as 1.1.
  const std::uint32_t major = version >> 16;
  const std::uint32_t minor = version & 0xFFFF;
  std::vector<std::string> evidence{format_text("matched 4-byte VDI signature at offset {}", VDI_SIGNATURE_OFFSET)};
  // Every answer after the signature match carries confidence 100, so a version refusal still
  // names this format as the file's owner.
  if (major == 0)
    return ClaimRefusal{std::move(evidence), vdi_unsupported_version_reason(major, minor), ErrorCategory::Unsupported,
                        100};
  if (major == 1 && minor <= 1) {
    evidence.push_back(format_text("recognized VDI version {}.{}", major, minor));
    return Claim{std::move(evidence), 100};
  }
  // Any major above 1, and 1.2 or later, is reported as newer than the release; this matches the
  // version checks in parse_vdi_header.
  return ClaimRefusal{std::move(evidence), vdi_newer_version_reason(major, minor), ErrorCategory::Unsupported, 100};
}

const FormatDescriptor& VdiAdapter::descriptor() const { return kVdiDescriptor; }

Result<std::vector<FilesystemFinding>> VdiAdapter::identify(ProbeSource& source, std::vector<std::string>& lines) const {
  auto host = std::make_unique<IdentificationHost>(source);
  // The header is parsed through the wrapping host, so identification reads go only through the
  // probe source.
  const VdiHeader header = KV_TRY(parse_vdi_header(*host));
  lines.push_back(format_text("VDI version {}.{}, {} image, virtual size {} bytes in {}-byte blocks", header.major,
                              header.minor, vdi_type_words(header.image_type), header.disk_size, header.block_size));
  // The parent line is recorded before the refusal, so the caller's lines still show which image
  // would be needed.
  if (header.image_type == VdiImageType::Differencing) {
    const std::string parent = vdi_identity_text(header.parent_id);
    lines.push_back(format_text("declares parent image {}", parent));
    return fail(vdi_error(ErrorCategory::Unsupported,
                          format_text("image names parent {}; a standalone open does not compose the differencing chain",
                                      parent)));
  }
  // With no parent, vdi_read serves free blocks as zeros, and the filesystem identification runs
  // over the full virtual size.
  IdentificationVdi disk(Vdi{std::move(host), header, nullptr});
  return identify_virtual_disk(disk, header.disk_size, lines);
}

Result<std::unique_ptr<DiskImage>> VdiAdapter::open(std::unique_ptr<HostDevice> device,
                                                    const std::optional<std::string>& name) const {
  if (name) {
    std::vector<VdiIdentity> members;
    // The members list starts empty for the image being opened, and parents are opened through
    // open_vdi_parent_file.
    Vdi vdi = KV_TRY(open_vdi_chain(std::move(device), *name, members, open_vdi_parent_file));
    return std::unique_ptr<DiskImage>(std::make_unique<VdiImage>(std::move(vdi)));
  }
  const VdiHeader header = KV_TRY(parse_vdi_header(*device));
  if (header.image_type == VdiImageType::Differencing)
    return fail(vdi_error(
        ErrorCategory::Unsupported,
        format_text("this VDI is a differencing image naming parent {}, which is searched for beside the child and in "
                    "the directory above it — and its source handle has no recoverable name, so there is nowhere to "
                    "search",
                    vdi_identity_text(header.parent_id))));
  // A dynamic or fixed image needs no chain, so the device becomes the image directly, with no
  // parent.
  return std::unique_ptr<DiskImage>(std::make_unique<VdiImage>(Vdi{std::move(device), header, nullptr}));
}

const VdiAdapter& vdi_adapter() {
  // A function-local static is built once, on the first call, and every caller shares that one
  // adapter.
  static const VdiAdapter adapter;
  return adapter;
}

}  // namespace kolvatine
