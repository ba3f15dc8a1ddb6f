// An opened qcow2 image: its header, its L1 table and its backing parent, with the cluster map
// lookup and the reads and writes of the virtual disk.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "io/host_device.hpp"
#include "image/qcow2_header.hpp"
#include "common/error.hpp"

namespace kolvatine {

struct Qcow2;

// A parent read as a flat disk.
struct Qcow2RawParent {
  std::unique_ptr<HostDevice> device;
};
// A parent that is a qcow2 image in turn, with its own backing.
using Qcow2Parent = std::unique_ptr<Qcow2>;
using Qcow2Backing = std::variant<Qcow2RawParent, Qcow2Parent>;

struct Qcow2 {
  // The container file: a claimed file for an opened medium, the identification device for an
  // identification open.
  std::unique_ptr<HostDevice> device;
  Qcow2Header header;
  // The L1 entries in host order. Changed only when a write creates an L2 table, and always
  // together with the entry in the file.
  std::vector<std::uint64_t> l1;
  // Latches on the first write piece that passes the writability checks.
  bool writable_checked = false;
  std::optional<Qcow2Backing> backing;
};

// "Qcow2 { device: ..., header: ..., l1: [...], writable_checked: false, backing: None }".
std::string debug_qcow2(const Qcow2& qcow2);

// Reads the L1 table and builds the record. The table and the virtual size are bounded before
// anything is allocated for them.
Result<Qcow2> load_qcow2(std::unique_ptr<HostDevice> device, Qcow2Header header, std::optional<Qcow2Backing> backing);

// The L2 entry covering a guest offset; 0 where no L2 table covers it.
Result<std::uint64_t> qcow2_lookup(Qcow2& qcow2, std::uint64_t guest_offset);
// Reads a range that lies within one cluster.
Status qcow2_read(Qcow2& qcow2, std::uint64_t guest_offset, std::span<std::uint8_t> buffer);
// Reads any range of the virtual disk, cluster by cluster.
Status qcow2_read_at(Qcow2& qcow2, std::uint64_t offset, std::span<std::uint8_t> buffer);

// The length of the disk a parent serves: a raw parent's file length, a qcow2 parent's virtual size.
std::uint64_t qcow2_backing_len(const Qcow2Backing& backing);

// Writes any range of the virtual disk, one cluster at a time: in place where a cluster belongs
// to this image alone, by copy on write into a new cluster at the end of the file otherwise.
Status qcow2_write(Qcow2& qcow2, std::uint64_t guest_offset, std::span<const std::uint8_t> data);
// Refuses (invalid image) a cluster map under which a write could land anywhere but where it
// was addressed: a host cluster claimed twice, or by a table and data, a table over the header,
// a claim past the end of the file, or a cluster written in place whose refcount is not 1.
Status qcow2_check_ownership(Qcow2& qcow2);
// Appends a cluster of zeros at the end of the file (rounded up to the cluster size).
Result<std::uint64_t> qcow2_allocate_cluster(Qcow2& qcow2);
// Stores a 16-bit refcount for host cluster `cluster`, creating its refcount block if needed.
Status qcow2_set_refcount(Qcow2& qcow2, std::uint64_t cluster, std::uint16_t value);
// The stored refcount of host cluster `cluster`; 0 where no refcount block covers it.
Result<std::uint16_t> qcow2_refcount(Qcow2& qcow2, std::uint64_t cluster);

}  // namespace kolvatine
