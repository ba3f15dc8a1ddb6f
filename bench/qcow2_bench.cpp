// Reading a 1 GiB qcow2 image whole, beside `qemu-img convert -O raw` of the same image.
// Run: cmake -DKOLVATINE_BENCH=ON -DCMAKE_BUILD_TYPE=Release ... && ./bench_qcow2_bench [work directory]
// The work directory (default: the system temporary directory) needs about 4 GiB free.
// Both sides read from a warm page cache and write the raw disk to a file (on /dev/shm where it
// exists); the read-only figure shows what the writing costs.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "image/qcow2.hpp"
#include "image/qcow2_chain.hpp"
#include "image/backing_file.hpp"

namespace fs = std::filesystem;
using namespace kolvatine;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

bool shell(const std::string& command) { return std::system(command.c_str()) == 0; }

// A raw disk of `size` bytes: incompressible noise, or a text that deflates about fourfold.
void make_raw(const fs::path& path, std::uint64_t size, bool compressible) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  std::vector<std::uint8_t> chunk(1 << 20);
  std::uint64_t x = 0x9E3779B97F4A7C15ULL;
  for (std::uint64_t done = 0; done < size; done += chunk.size()) {
    for (std::size_t i = 0; i < chunk.size(); i += 8) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      for (int k = 0; k < 8; ++k) {
        const auto byte = static_cast<std::uint8_t>(x >> (8 * k));
        chunk[i + static_cast<std::size_t>(k)] = compressible ? static_cast<std::uint8_t>('a' + (byte & 7)) : byte;
      }
    }
    if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) std::abort();
  }
  ::close(fd);
}

// Reads the whole virtual disk in 4 MiB pieces; writes it to `out` when one is given.
double read_whole(const fs::path& image, const fs::path* out) {
  const auto t0 = std::chrono::steady_clock::now();
  auto device = open_qcow2_parent_file(image.string());
  if (!device) std::abort();
  auto opened = open_qcow2_chain(std::move(*device), image.string());
  if (!opened) {
    std::fprintf(stderr, "%s\n", display_error(opened.error()).c_str());
    std::abort();
  }
  Qcow2& q = *opened;
  const int fd = out ? ::open(out->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644) : -1;
  // Sized up front, as qemu-img sizes its target, so the writes fill a file rather than grow it.
  if (fd >= 0 && ::ftruncate(fd, static_cast<off_t>(q.header.virtual_size)) != 0) std::abort();
  std::vector<std::uint8_t> buffer(4 << 20);
  for (std::uint64_t at = 0; at < q.header.virtual_size; at += buffer.size()) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), q.header.virtual_size - at));
    if (!qcow2_read_at(q, at, std::span(buffer).first(n))) std::abort();
    if (fd >= 0 && ::pwrite(fd, buffer.data(), n, static_cast<off_t>(at)) != static_cast<ssize_t>(n)) std::abort();
  }
  if (fd >= 0) ::close(fd);
  return seconds_since(t0);
}

// `parallel` is qemu-img's number of requests in flight (its -m; 8 unless told otherwise).
double qemu_convert(const fs::path& image, const fs::path& out, int parallel) {
  const auto t0 = std::chrono::steady_clock::now();
  if (!shell("qemu-img convert -m " + std::to_string(parallel) + " -O raw '" + image.string() + "' '" + out.string() + "'"))
    std::abort();
  return seconds_since(t0);
}

void compare(const char* label, const fs::path& image, std::uint64_t size, const fs::path& out_dir) {
  const fs::path ours = out_dir / "ours.raw";
  const fs::path theirs = out_dir / "theirs.raw";
  double best_ours = 1e9, best_read = 1e9, best_qemu = 1e9, best_qemu_serial = 1e9;
  for (int round = 0; round < 3; ++round) {
    best_qemu = std::min(best_qemu, qemu_convert(image, theirs, 8));
    best_qemu_serial = std::min(best_qemu_serial, qemu_convert(image, theirs, 1));
    best_ours = std::min(best_ours, read_whole(image, &ours));
    best_read = std::min(best_read, read_whole(image, nullptr));
  }
  const bool same = shell("cmp -s '" + ours.string() + "' '" + theirs.string() + "'");
  const double mib = static_cast<double>(size) / (1 << 20);
  std::printf("%s (%.0f MiB virtual, %.0f MiB file)\n", label, mib, static_cast<double>(fs::file_size(image)) / (1 << 20));
  std::printf("  kolvatine read + write raw : %6.3f s  %7.1f MiB/s\n", best_ours, mib / best_ours);
  std::printf("  kolvatine read only        : %6.3f s  %7.1f MiB/s\n", best_read, mib / best_read);
  std::printf("  qemu-img convert -O raw    : %6.3f s  %7.1f MiB/s\n", best_qemu, mib / best_qemu);
  std::printf("  qemu-img convert -m 1      : %6.3f s  %7.1f MiB/s (one request in flight)\n", best_qemu_serial,
              mib / best_qemu_serial);
  std::printf("  outputs identical: %s\n", same ? "yes" : "NO");
  std::fflush(stdout);
  fs::remove(ours);
  fs::remove(theirs);
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
  const fs::path work = base / ("kolvatine-qcow2-bench-" + std::to_string(::getpid()));
  fs::create_directories(work);
  // The raw outputs go to memory where there is a tmpfs: a disk's writeback of gigabytes of
  // dirty pages would swamp both sides' figures with noise.
  fs::path out_dir = work / "out";
  std::error_code ec;
  if (fs::is_directory("/dev/shm", ec)) out_dir = fs::path("/dev/shm") / work.filename();
  fs::create_directories(out_dir);
  constexpr std::uint64_t kSize = 1ULL << 30;

  make_raw(work / "noise.raw", kSize, false);
  if (!shell("qemu-img convert -f raw -O qcow2 '" + (work / "noise.raw").string() + "' '" +
             (work / "noise.qcow2").string() + "'"))
    return 1;
  fs::remove(work / "noise.raw");
  compare("qcow2, 64 KiB clusters, every cluster allocated", work / "noise.qcow2", kSize, out_dir);
  fs::remove(work / "noise.qcow2");

  make_raw(work / "text.raw", kSize, true);
  if (!shell("qemu-img convert -c -f raw -O qcow2 '" + (work / "text.raw").string() + "' '" +
             (work / "text.qcow2").string() + "'"))
    return 1;
  fs::remove(work / "text.raw");
  compare("qcow2, 64 KiB clusters, every cluster compressed", work / "text.qcow2", kSize, out_dir);

  fs::remove_all(out_dir);
  fs::remove_all(work);
  return 0;
}
