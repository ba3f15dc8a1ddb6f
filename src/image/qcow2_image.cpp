/*
 * Presents qcow2 through the image adapter interface: a descriptor, the head probe, an
 * identification that reads the virtual disk without its chain, and the open that composes the
 * full backing chain into a Qcow2Image.
 */
#include "image/qcow2_image.hpp"

#include <array>

#include "common/format_text.hpp"
#include "image/qcow2_chain.hpp"
#include "image/qcow2_identify.hpp"

namespace kolvatine {

namespace {

const FormatDescriptor kQcow2Descriptor{
    std::nullopt, "qcow2", "QEMU copy-on-write disk image", "logical-block-512", true, true};

}  // namespace

const FormatDescriptor& Qcow2Adapter::descriptor() const { return kQcow2Descriptor; }

ImageClaim Qcow2Adapter::probe(const ProbeInput& input) const { return qcow2_probe(input); }

Result<std::vector<FilesystemFinding>> Qcow2Adapter::identify(ProbeSource& source,
                                                              std::vector<std::string>& lines) const {
  // The device passes reads to the source and refuses writes, and a standalone open refuses any
  // image that names a backing file.
  Qcow2 qcow2 = KV_TRY(open_qcow2_standalone(std::make_unique<Qcow2IdentificationDevice>(source)));
  lines.push_back(format_text("qcow2 version {}, virtual size {} bytes", qcow2.header.version, qcow2.header.virtual_size));
  // disk refers to the record on this frame, which outlives the identify_virtual_disk call.
  Qcow2VirtualDisk disk(qcow2);
  return identify_virtual_disk(disk, qcow2.header.virtual_size, lines);
}

Result<std::unique_ptr<DiskImage>> Qcow2Adapter::open(std::unique_ptr<HostDevice> device,
                                                      const std::optional<std::string>& name) const {
  // No reconcile hook is passed, so parents are opened as found.
  Qcow2 qcow2 = KV_TRY(open_qcow2_chain(std::move(device), name));
  return std::unique_ptr<DiskImage>(std::make_unique<Qcow2Image>(std::move(qcow2)));
}

const Qcow2Adapter& qcow2_adapter() {
  // One function-local static is shared by every caller.
  static const Qcow2Adapter adapter;
  return adapter;
}

}  // namespace kolvatine
