// Opening a qcow2 image with its whole backing chain, resolved beside the image that names each
// parent, and the chain-less open identification uses.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "io/host_device.hpp"
#include "image/qcow2.hpp"

namespace kolvatine {

// A chain holds at most this many files, the image included.
inline constexpr std::size_t QCOW2_CHAIN_LIMIT = 16;

// Runs on each parent's path (as joined, before it is opened), so that an interrupted commit
// left beside a parent is settled before the parent is read; its failure ends the open.
using Qcow2ParentReconcile = std::function<Status(const std::string& path)>;

// `name` is the artifact path when the caller's source has a recoverable name. Parents are
// opened read-only, as regular files only, under a reader's claim.
Result<Qcow2> open_qcow2_chain(std::unique_ptr<HostDevice> device, const std::optional<std::string>& name,
                               const Qcow2ParentReconcile& reconcile = {});

// Header and L1 only; an image that names a backing file is refused.
Result<Qcow2> open_qcow2_standalone(std::unique_ptr<HostDevice> device);

}  // namespace kolvatine
