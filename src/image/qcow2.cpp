#include "image/qcow2.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "codec/inflate.hpp"
#include "common/byte_order.hpp"
#include "common/checked.hpp"
#include "common/format_text.hpp"

namespace kolvatine {

namespace {

Error invalid(std::string reason) { return qcow2_error(ErrorCategory::InvalidImage, std::move(reason)); }

// Offsets into the virtual disk travel as signed 64-bit file positions further down, and every
// loop over its extents adds an extent to an offset below it.
constexpr std::uint64_t kLargestVirtualSize = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

std::string debug_backing(const Qcow2Backing& backing) {
  if (const Qcow2RawParent* raw = std::get_if<Qcow2RawParent>(&backing)) return "Raw(" + raw->device->debug_form() + ")";
  return "Qcow2(" + debug_qcow2(*std::get<Qcow2Parent>(backing)) + ")";
}

Status read_backing(Qcow2Backing& backing, std::uint64_t guest_offset, std::span<std::uint8_t> buffer) {
  const std::uint64_t n = qcow2_backing_len(backing);
  if (guest_offset >= n) {
    std::fill(buffer.begin(), buffer.end(), std::uint8_t{0});
    return {};
  }
  const std::size_t served = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), n - guest_offset));
  std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(served), buffer.end(), std::uint8_t{0});
  const std::span<std::uint8_t> head = buffer.first(served);
  if (Qcow2RawParent* raw = std::get_if<Qcow2RawParent>(&backing)) return raw->device->read_at(guest_offset, head);
  return qcow2_read_at(*std::get<Qcow2Parent>(backing), guest_offset, head);
}

Status read_compressed(Qcow2& q, std::uint64_t entry, std::uint64_t in_cluster, std::span<std::uint8_t> buffer) {
  const std::uint32_t c = q.header.cluster_bits;
  const std::uint32_t x = 70 - c;
  const std::uint64_t host = entry & ((1ULL << x) - 1);
  const std::uint64_t sectors = ((entry >> x) & ((1ULL << (c - 8)) - 1)) + 1;
  // At most 2^(c+1) bytes: the field holds fewer than 2^(c-8) extra sectors.
  std::uint64_t count = sectors * 512 - (host & 511);
  const std::uint64_t file_len = q.device->len();
  count = host >= file_len ? 0 : std::min(count, file_len - host);
  std::vector<std::uint8_t> data(static_cast<std::size_t>(count));
  if (count > 0) KV_CHECK(q.device->read_at(host, data));
  std::optional<std::vector<std::uint8_t>> cluster = inflate_bounded(data, q.header.cluster_size());
  if (!cluster) return fail(invalid("corrupt compressed cluster"));
  if (cluster->size() < in_cluster + buffer.size()) return fail(invalid("compressed cluster shorter than expected"));
  std::memcpy(buffer.data(), cluster->data() + in_cluster, buffer.size());
  return {};
}

}  // namespace

std::string debug_qcow2(const Qcow2& q) {
  std::string l1 = "[";
  for (std::size_t i = 0; i < q.l1.size(); ++i) {
    if (i) l1 += ", ";
    l1 += format_text("{}", q.l1[i]);
  }
  l1 += "]";
  return format_text("Qcow2 {{ device: {}, header: {}, l1: {}, writable_checked: {}, backing: {} }}",
                     q.device->debug_form(), debug_qcow2_header(q.header), l1, q.writable_checked,
                     q.backing ? "Some(" + debug_backing(*q.backing) + ")" : std::string("None"));
}

Result<Qcow2> load_qcow2(std::unique_ptr<HostDevice> device, Qcow2Header header, std::optional<Qcow2Backing> backing) {
  if (header.virtual_size > kLargestVirtualSize)
    return fail(invalid(format_text("implausible virtual size {}", header.virtual_size)));
  // Only the entries the virtual size reaches are read: a table declared larger than that costs
  // nothing, however many entries it states. One entry covers 2^(2c-3) bytes, c at most 21.
  const std::uint32_t c = header.cluster_bits;
  const std::uint64_t needed = header.virtual_size == 0 ? 0 : ((header.virtual_size - 1) >> (2 * c - 3)) + 1;
  const std::uint64_t entries = std::min<std::uint64_t>(header.l1_size, needed);
  // entries is below 2^32, so the product fits; the table must lie in the file before it is allocated.
  const std::uint64_t l1_bytes = entries * 8;
  if (!span_within(header.l1_table_offset, l1_bytes, device->len()))
    return fail(invalid("L1 table lies past the end of the file"));
  Qcow2 q;
  q.l1.resize(static_cast<std::size_t>(entries));
  if (entries > 0) {
    std::span<std::uint8_t> raw(reinterpret_cast<std::uint8_t*>(q.l1.data()), static_cast<std::size_t>(l1_bytes));
    KV_CHECK(device->read_at(header.l1_table_offset, raw));
    for (std::uint64_t& entry : q.l1) entry = load_be64(reinterpret_cast<const std::uint8_t*>(&entry));
  }
  q.device = std::move(device);
  q.header = std::move(header);
  q.backing = std::move(backing);
  return q;
}

Result<std::uint64_t> qcow2_lookup(Qcow2& q, std::uint64_t g) {
  const std::uint32_t c = q.header.cluster_bits;
  const std::uint64_t index = (g >> c) >> (c - 3);
  if (index >= q.l1.size()) return fail(invalid("guest offset beyond L1 coverage"));
  const std::uint64_t l2 = q.l1[index] & QCOW2_OFFSET_MASK;
  if (l2 == 0) return std::uint64_t{0};
  const std::uint64_t slot = (g >> c) & ((q.header.cluster_size() / 8) - 1);
  std::array<std::uint8_t, 8> entry{};
  // l2 is below 2^56 and slot * 8 below 2^21: no overflow.
  KV_CHECK(q.device->read_at(l2 + slot * 8, entry));
  return load_be64(entry.data());
}

Status qcow2_read(Qcow2& q, std::uint64_t g, std::span<std::uint8_t> buffer) {
  const std::uint64_t entry = KV_TRY(qcow2_lookup(q, g));
  const std::uint64_t in_cluster = g & (q.header.cluster_size() - 1);
  if (entry & QCOW2_COMPRESSED) return read_compressed(q, entry, in_cluster, buffer);
  if (entry & QCOW2_ZERO) {
    std::fill(buffer.begin(), buffer.end(), std::uint8_t{0});
    return {};
  }
  const std::uint64_t host = entry & QCOW2_OFFSET_MASK;
  if (host != 0) return q.device->read_at(host + in_cluster, buffer);
  if (q.backing) return read_backing(*q.backing, g, buffer);
  std::fill(buffer.begin(), buffer.end(), std::uint8_t{0});
  return {};
}

namespace {

// The L2 table one read walks through: read once whole (as far as the file holds it) rather
// than an entry at a time. It lives for one read only, so no write can stale it.
class L2Window {
 public:
  explicit L2Window(Qcow2& q) : q_(q) {}

  Result<std::uint64_t> entry(std::uint64_t g) {
    const std::uint32_t c = q_.header.cluster_bits;
    const std::uint64_t index = (g >> c) >> (c - 3);
    if (index >= q_.l1.size()) return qcow2_lookup(q_, g);  // its refusal
    const std::uint64_t l2 = q_.l1[index] & QCOW2_OFFSET_MASK;
    if (l2 == 0) return std::uint64_t{0};
    const std::uint64_t slot = (g >> c) & ((q_.header.cluster_size() / 8) - 1);
    if (l2 != table_offset_) {
      table_offset_ = l2;
      const std::uint64_t len = q_.device->len();
      table_.resize(l2 < len ? static_cast<std::size_t>(std::min(q_.header.cluster_size(), len - l2)) : 0);
      if (!table_.empty() && !q_.device->read_at(l2, table_)) table_.clear();
    }
    // An entry the table could not be read for is read on its own, for the device's answer.
    if ((slot + 1) * 8 > table_.size()) return qcow2_lookup(q_, g);
    return load_be64(&table_[slot * 8]);
  }

 private:
  Qcow2& q_;
  std::uint64_t table_offset_ = 0;
  std::vector<std::uint8_t> table_;
};

// Clusters whose bytes lie one after another in the file, read in one request.
struct HostRun {
  std::uint64_t host = 0;
  std::size_t at = 0;
  std::size_t length = 0;
};

}  // namespace

Status qcow2_read_at(Qcow2& q, std::uint64_t offset, std::span<std::uint8_t> buffer) {
  if (!span_within(offset, buffer.size(), q.header.virtual_size))
    return fail(invalid("read past the end of the virtual disk"));
  const std::uint64_t cluster_size = q.header.cluster_size();
  L2Window l2(q);
  HostRun run;
  const auto flush = [&]() -> Status {
    if (run.length == 0) return {};
    const HostRun taken = std::exchange(run, HostRun{});
    if (q.device->read_at(taken.host, buffer.subspan(taken.at, taken.length))) return {};
    // A run that fails as a whole is read again a cluster at a time, so that the refusal is
    // the one its first failing cluster gives.
    for (std::size_t at = 0; at < taken.length;) {
      const std::uint64_t host = taken.host + at;
      const std::size_t n = static_cast<std::size_t>(
          std::min<std::uint64_t>(taken.length - at, cluster_size - (host & (cluster_size - 1))));
      KV_CHECK(q.device->read_at(host, buffer.subspan(taken.at + at, n)));
      at += n;
    }
    return {};
  };
  std::size_t done = 0;
  while (done < buffer.size()) {
    const std::uint64_t position = offset + done;
    const std::uint64_t in_cluster = position & (cluster_size - 1);
    const std::size_t piece =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size() - done, cluster_size - in_cluster));
    const std::span<std::uint8_t> part = buffer.subspan(done, piece);
    Result<std::uint64_t> entry = l2.entry(position);
    if (!entry) {
      // What was read before the failing cluster is read first, as cluster by cluster would.
      KV_CHECK(flush());
      return fail(std::move(entry).error());
    }
    const std::uint64_t host = *entry & QCOW2_OFFSET_MASK;
    if (!(*entry & (QCOW2_COMPRESSED | QCOW2_ZERO)) && host != 0) {
      if (run.length != 0 && run.host + run.length == host + in_cluster && run.at + run.length == done) {
        run.length += piece;
      } else {
        KV_CHECK(flush());
        run = HostRun{host + in_cluster, done, piece};
      }
    } else {
      KV_CHECK(flush());
      if (*entry & QCOW2_COMPRESSED) {
        KV_CHECK(read_compressed(q, *entry, in_cluster, part));
      } else if (!(*entry & QCOW2_ZERO) && q.backing) {
        KV_CHECK(read_backing(*q.backing, position, part));
      } else {
        std::fill(part.begin(), part.end(), std::uint8_t{0});
      }
    }
    done += piece;
  }
  return flush();
}

std::uint64_t qcow2_backing_len(const Qcow2Backing& backing) {
  if (const Qcow2RawParent* raw = std::get_if<Qcow2RawParent>(&backing)) return raw->device->len();
  return std::get<Qcow2Parent>(backing)->header.virtual_size;
}

}  // namespace kolvatine
