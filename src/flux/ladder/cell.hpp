// The records of a bitstream: clocked cells, and the facts clocking states about a location.
#pragma once

#include <cstdint>

#include "common/loss.hpp"

namespace kolvatine {

enum class CellKind : std::uint8_t {
  // The medium decided the bit: a definite pulse, or none.
  Recorded = 0,
  // A weak pulse taken as always or never present, as the read channel declares.
  DeclaredRule = 1,
  // A weak pulse decided reproducibly from the channel's seed and the pulse itself.
  Seeded = 2,
};

struct Cell {
  // Where the cell closes on the profile's circle, in 1/cell-denominator cycles.
  std::uint64_t position = 0;
  // The channel seed the bit was resolved from; meaningful (and stored) for seeded cells only.
  std::uint64_t evidence = 0;
  std::uint8_t bit = 0;
  CellKind kind = CellKind::Recorded;
  bool operator==(const Cell&) const = default;
};

enum class BitstreamFactKind : std::uint8_t {
  // A seam angle carried from the medium unchanged (first = the cycle).
  Seam = 0,
  // A bare statement of the medium's kind 1, carried.
  Carried = 1,
  // A run of cells without a transition longer than the family admits (first cell, run length).
  LongRun = 2,
  // Two detected transitions inside one window (first = the number of cells clocked before it).
  ShortCell = 3,
};

struct BitstreamFact {
  BitstreamFactKind kind = BitstreamFactKind::Carried;
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  Provenance provenance;
};

}  // namespace kolvatine
