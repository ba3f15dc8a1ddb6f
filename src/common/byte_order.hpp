// Little- and big-endian integers read from and written into byte buffers. The caller has
// checked that the bytes are there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

namespace kolvatine {

namespace byte_order_detail {

// Written as one expression over the bytes, which the compiler turns into a single load (and a
// byte swap where needed); a loop over them it may leave as a loop.
template <class T, std::size_t... I>
constexpr T load_le_bytes(const std::uint8_t* p, std::index_sequence<I...>) {
  return static_cast<T>(((static_cast<T>(p[I]) << (8 * I)) | ...));
}

template <class T, std::size_t N, std::size_t... I>
constexpr T load_be_bytes(const std::uint8_t* p, std::index_sequence<I...>) {
  return static_cast<T>(((static_cast<T>(p[I]) << (8 * (N - 1 - I))) | ...));
}

template <class T, std::size_t N>
constexpr T load_le(const std::uint8_t* p) {
  return load_le_bytes<T>(p, std::make_index_sequence<N>{});
}

template <class T, std::size_t N>
constexpr T load_be(const std::uint8_t* p) {
  return load_be_bytes<T, N>(p, std::make_index_sequence<N>{});
}

template <std::size_t N, class T>
constexpr void store_le(std::uint8_t* p, T value) {
  for (std::size_t i = 0; i < N; ++i) p[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

template <std::size_t N, class T>
constexpr void store_be(std::uint8_t* p, T value) {
  for (std::size_t i = 0; i < N; ++i) p[i] = static_cast<std::uint8_t>(value >> (8 * (N - 1 - i)));
}

}  // namespace byte_order_detail

constexpr std::uint16_t load_le16(const std::uint8_t* p) { return byte_order_detail::load_le<std::uint16_t, 2>(p); }
constexpr std::uint32_t load_le32(const std::uint8_t* p) { return byte_order_detail::load_le<std::uint32_t, 4>(p); }
constexpr std::uint64_t load_le64(const std::uint8_t* p) { return byte_order_detail::load_le<std::uint64_t, 8>(p); }
constexpr std::uint16_t load_be16(const std::uint8_t* p) { return byte_order_detail::load_be<std::uint16_t, 2>(p); }
constexpr std::uint32_t load_be32(const std::uint8_t* p) { return byte_order_detail::load_be<std::uint32_t, 4>(p); }
constexpr std::uint64_t load_be64(const std::uint8_t* p) { return byte_order_detail::load_be<std::uint64_t, 8>(p); }

// The same at a position of a span the caller has bounds-checked.
constexpr std::uint16_t load_le16(std::span<const std::uint8_t> bytes, std::size_t at) { return load_le16(bytes.data() + at); }
constexpr std::uint32_t load_le32(std::span<const std::uint8_t> bytes, std::size_t at) { return load_le32(bytes.data() + at); }

constexpr void store_le16(std::uint8_t* p, std::uint16_t v) { byte_order_detail::store_le<2>(p, v); }
constexpr void store_le32(std::uint8_t* p, std::uint32_t v) { byte_order_detail::store_le<4>(p, v); }
constexpr void store_le64(std::uint8_t* p, std::uint64_t v) { byte_order_detail::store_le<8>(p, v); }
constexpr void store_be16(std::uint8_t* p, std::uint16_t v) { byte_order_detail::store_be<2>(p, v); }
constexpr void store_be32(std::uint8_t* p, std::uint32_t v) { byte_order_detail::store_be<4>(p, v); }
constexpr void store_be64(std::uint8_t* p, std::uint64_t v) { byte_order_detail::store_be<8>(p, v); }

}  // namespace kolvatine
