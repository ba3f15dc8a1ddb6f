// The kinds of source a geometry reading is taken from.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace kolvatine {

enum class GeometrySource : std::uint8_t {
  FormatDeclaration = 0,
  BootRecord = 1,
  PartitionTable = 2,
  ExtentArithmetic = 3,
  Authorship = 4,
  Recording = 5,
};

inline constexpr std::array<GeometrySource, 6> kGeometrySources = {
    GeometrySource::FormatDeclaration, GeometrySource::BootRecord, GeometrySource::PartitionTable,
    GeometrySource::ExtentArithmetic,  GeometrySource::Authorship, GeometrySource::Recording};

std::string_view geometry_source_spelling(GeometrySource source);

}  // namespace kolvatine
