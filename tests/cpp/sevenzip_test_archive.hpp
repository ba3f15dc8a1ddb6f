// Hand-built 7z records and archives, for the shapes no archiver writes (refusals, odd but
// valid layouts), and a few helpers around archives made by 7zz.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "common/crc32.hpp"
#include "io/claim.hpp"
#include "os/file_handle.hpp"
#include "support.hpp"

namespace kvtest::sevenz {

using Bytes = std::vector<std::uint8_t>;

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes le(std::uint64_t v, int width) {
  Bytes out;
  for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return out;
}

// The format's NUMBER in its shortest form: n leading 1-bits announce n extra bytes, which
// hold the low bits; the first byte's free bits hold what is left above them.
inline Bytes number(std::uint64_t v) {
  for (int extra = 0; extra < 8; ++extra) {
    const int bits = 8 * extra + (7 - extra);
    if (v < (std::uint64_t{1} << bits)) {
      const auto first = static_cast<std::uint8_t>(((0xFFu << (8 - extra)) & 0xFFu) | (v >> (8 * extra)));
      return cat({Bytes{first}, le(v, extra)});
    }
  }
  return cat({Bytes{0xFF}, le(v, 8)});
}

inline std::uint32_t crc_of(const Bytes& b) { return kolvatine::crc32(b); }

// The 32-byte signature header pointing at a next header of `size` bytes `offset` bytes
// after it, with the start-header CRC computed.
inline Bytes signature_header(std::uint64_t offset, std::uint64_t size, std::uint32_t crc) {
  Bytes tail = cat({le(offset, 8), le(size, 8), le(crc, 4)});
  return cat({Bytes{0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C, 0x00, 0x04}, le(crc_of(tail), 4), tail});
}

// A whole archive: the packed streams right after the signature header, then the header.
inline Bytes archive(const Bytes& packed, const Bytes& header) {
  return cat({signature_header(packed.size(), header.size(), crc_of(header)), packed, header});
}

struct Folder {
  Bytes id;
  Bytes props;
  std::uint64_t packed_size = 0;
  std::uint64_t unpack_size = 0;
  std::optional<std::uint32_t> crc;
};

inline Bytes coder_record(const Folder& f) {
  Bytes out = cat({number(1), Bytes{static_cast<std::uint8_t>(f.id.size() | (f.props.empty() ? 0 : 0x20))}, f.id});
  if (!f.props.empty()) out = cat({out, number(f.props.size()), f.props});
  return out;
}

inline Bytes digests(const std::vector<std::optional<std::uint32_t>>& items) {
  bool all = true;
  for (const auto& d : items) all = all && d.has_value();
  Bytes out{static_cast<std::uint8_t>(all ? 1 : 0)};
  if (!all) {
    Bytes bits((items.size() + 7) / 8, 0);
    for (std::size_t i = 0; i < items.size(); ++i)
      if (items[i]) bits[i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
    out = cat({out, bits});
  }
  for (const auto& d : items)
    if (d) out = cat({out, le(*d, 4)});
  return out;
}

// Pack info and unpack info for `folders` (pack position 0), without the closing 0x00 of the
// streams info, so a test may append a substreams info.
inline Bytes streams_body(const std::vector<Folder>& folders) {
  Bytes pack = cat({Bytes{0x06}, number(0), number(folders.size()), Bytes{0x09}});
  Bytes unpack = cat({Bytes{0x07, 0x0B}, number(folders.size()), Bytes{0x00}});
  std::vector<std::optional<std::uint32_t>> crcs;
  bool any_crc = false;
  for (const Folder& f : folders) {
    pack = cat({pack, number(f.packed_size)});
    unpack = cat({unpack, coder_record(f)});
    crcs.push_back(f.crc);
    any_crc = any_crc || f.crc.has_value();
  }
  pack.push_back(0x00);
  unpack.push_back(0x0C);
  for (const Folder& f : folders) unpack = cat({unpack, number(f.unpack_size)});
  if (any_crc) unpack = cat({unpack, Bytes{0x0A}, digests(crcs)});
  unpack.push_back(0x00);
  return cat({pack, unpack});
}

inline Bytes bits_of(const std::vector<bool>& bits) {
  Bytes out((bits.size() + 7) / 8, 0);
  for (std::size_t i = 0; i < bits.size(); ++i)
    if (bits[i]) out[i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
  return out;
}

// The names property's content: the external byte 0, then each name in UTF-16LE with its 0.
inline Bytes names_block(const std::vector<std::u16string>& names) {
  Bytes out{0x00};
  for (const std::u16string& n : names) {
    for (char16_t u : n) out = cat({out, le(u, 2)});
    out = cat({out, Bytes{0, 0}});
  }
  return out;
}

inline Bytes property(std::uint8_t id, const Bytes& content) { return cat({Bytes{id}, number(content.size()), content}); }

// A files info of `names`, with the empty-stream and empty-file bits when given.
inline Bytes files_info(const std::vector<std::u16string>& names, const std::vector<bool>& empty_stream = {},
                        const std::vector<bool>& empty_file = {}) {
  Bytes out = cat({Bytes{0x05}, number(names.size())});
  if (!empty_stream.empty()) out = cat({out, property(0x0E, bits_of(empty_stream))});
  if (!empty_file.empty()) out = cat({out, property(0x0F, bits_of(empty_file))});
  return cat({out, property(0x11, names_block(names)), Bytes{0x00}});
}

// The archive file at `path`, opened as the library opens what it reads.
inline kolvatine::SharedFile open_read(const std::filesystem::path& path) {
  return kolvatine::open_claimed(path, false).value();
}

// Runs 7zz quietly; fails the test when it fails.
inline void seven_zip(const std::string& args) { run_ok("7zz " + args + " >/dev/null 2>&1 </dev/null"); }

}  // namespace kvtest::sevenz
