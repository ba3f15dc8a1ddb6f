// Writing 200 MB of flux sections into a layer backing and reading them back key by key,
// beside a plain sequential write and read of the same bytes in the same pieces through the
// same session storage. Run: cmake -DKOLVATINE_BENCH=ON ... && ./bench_flux_sections_bench
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "flux/store/section_reader.hpp"
#include "flux/store/section_writer.hpp"
#include "io/session_storage.hpp"

namespace {

using namespace kolvatine;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kTotal = 200'000'000;
constexpr std::uint64_t kBudget = 128u << 20;  // the default cache bound of a load
constexpr const char* kKnown[] = {"c1541"};

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "bench failed: %s\n", what);
  std::exit(1);
}

struct Timings {
  double write = 1e9;
  double read = 1e9;
};

// Half-track locations of the 1541, each with its record chunks of `piece` bytes.
std::vector<LocationSectionKey> keys_for(std::uint64_t sections) {
  std::vector<LocationSectionKey> keys;
  const std::uint64_t per_location = (sections + 83) / 84;
  for (std::uint64_t half = 2; keys.size() < sections; ++half) {
    const std::uint64_t d = half % 2 == 0 ? 1 : 2;
    const Location where{"c1541", {d == 1 ? half / 2 : half, d}, std::nullopt};
    for (std::uint64_t c = 0; c < per_location && keys.size() < sections; ++c) keys.push_back({where, 1, c});
  }
  return keys;
}

Timings run_store(const std::vector<std::uint8_t>& data, std::size_t piece, const std::vector<LocationSectionKey>& keys,
                  std::uint64_t& checksum) {
  Timings t;
  auto start = Clock::now();
  auto backing = create_layer_backing();
  check(backing.has_value(), "create_layer_backing");
  LocationSectionWriter writer(std::move(*backing));
  for (std::size_t i = 0; i < keys.size(); ++i) {
    check(writer.append(keys[i], std::span(data).subspan(i * piece, piece)).has_value(), "append");
  }
  auto finished = std::move(writer).finish();
  check(finished.has_value(), "finish");
  t.write = seconds_since(start);

  start = Clock::now();
  LocationSectionReader reader(backing_source(finished->backing), finished->length, kKnown, kBudget);
  std::vector<std::uint8_t> out(piece);
  for (const LocationSectionKey& key : keys) {
    const auto section = reader.read_section(key);
    check(section && section->size() == piece, "read_section");
    std::copy(section->begin(), section->end(), out.begin());  // a layer copies out under its lock
    checksum += out[piece / 2];
  }
  t.read = seconds_since(start);
  return t;
}

Timings run_plain(const std::vector<std::uint8_t>& data, std::size_t piece, std::size_t pieces, std::uint64_t& checksum) {
  Timings t;
  auto start = Clock::now();
  auto file = create_session_storage();
  check(file.has_value(), "create_session_storage");
  for (std::size_t i = 0; i < pieces; ++i) {
    check(write_all_at(**file, i * piece, std::span(data).subspan(i * piece, piece)).has_value(), "write");
  }
  t.write = seconds_since(start);
  start = Clock::now();
  std::vector<std::uint8_t> out(piece);
  for (std::size_t i = 0; i < pieces; ++i) {
    check(read_exact_at(**file, i * piece, out).has_value(), "read");
    checksum += out[piece / 2];
  }
  t.read = seconds_since(start);
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  // Random bytes, the same for both sides.
  std::vector<std::uint8_t> data(kTotal);
  std::mt19937_64 random(1541);
  for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
    const std::uint64_t word = random();
    std::memcpy(data.data() + i, &word, 8);
  }
  // Section sizes as the layers cut them (4,096 records of a few bytes) and larger; or one given.
  std::vector<std::size_t> pieces_to_run = {8192, 65536, 1 << 20};
  if (argc > 1) pieces_to_run = {static_cast<std::size_t>(std::strtoull(argv[1], nullptr, 10))};
  for (const std::size_t piece : pieces_to_run) {
    const std::size_t pieces = kTotal / piece;
    const auto keys = keys_for(pieces);
    Timings store, plain;
    std::uint64_t a = 0, b = 0;
    for (int round = 0; round < 3; ++round) {
      const Timings s = run_store(data, piece, keys, a);
      const Timings p = run_plain(data, piece, pieces, b);
      store.write = std::min(store.write, s.write);
      store.read = std::min(store.read, s.read);
      plain.write = std::min(plain.write, p.write);
      plain.read = std::min(plain.read, p.read);
    }
    check(a == b, "the store read back other bytes than were written");
    std::printf("%-8zu %8.3fs %8.3fs %8.3fs %8.3fs %7.2fx %7.2fx %7.2fx\n", piece, store.write, plain.write,
                store.read, plain.read, store.write / plain.write, store.read / plain.read,
                (store.write + store.read) / (plain.write + plain.read));
  }
  return 0;
}
