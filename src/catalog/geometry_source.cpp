/*
 * Maps each geometry source to the fixed lowercase hyphenated word used to name it in text.
 */
#include "catalog/geometry_source.hpp"

namespace kolvatine {

std::string_view geometry_source_spelling(GeometrySource source) {
  switch (source) {
    case GeometrySource::FormatDeclaration: return "format-declaration";
    case GeometrySource::BootRecord: return "boot-record";
    case GeometrySource::PartitionTable: return "partition-table";
    case GeometrySource::ExtentArithmetic: return "extent-arithmetic";
    case GeometrySource::Authorship: return "authorship";
    case GeometrySource::Recording: return "recording";
  }
  // Reached only when `source` holds none of the six enumerators, for example a value of 6 cast
  // in.
  return "";
}

}  // namespace kolvatine
