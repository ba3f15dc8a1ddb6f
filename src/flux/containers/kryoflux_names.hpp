// A KryoFlux capture set names every stream member '<capture><SS>.<H>.raw': the names alone
// place a member at step position SS on head H, and together they must form one complete grid.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "flux/containers/kryoflux_format.hpp"

namespace kolvatine {

struct KryoFluxStreamMember {
  std::string name;
  std::size_t input_index = 0;  // the entry's place in the collection
  std::string prefix;           // the capture's name; may be empty
  std::uint8_t position = 0;    // step position SS, 0..99
  std::uint8_t head = 0;        // 0..9
};

struct KryoFluxMemberName {
  std::string prefix;
  std::uint8_t position = 0;
  std::uint8_t head = 0;
};

// None when the name is not of the stream member form.
std::optional<KryoFluxMemberName> parse_kryoflux_member_name(std::string_view name);

struct KryoFluxGrid {
  std::vector<KryoFluxStreamMember> members;  // by position, then head
  std::uint8_t highest = 0;
  std::uint8_t heads = 0;
  // "{} holds {} KryoFlux stream members, covering step positions 0 to {} by {} heads".
  std::string statement;
};

// Checks the names of a collection (in collection order) as one capture set and lays it out
// in reading order. `label` names the collection in refusals.
Result<KryoFluxGrid> lay_out_kryoflux_grid(std::string_view label, std::span<const std::string> names);

}  // namespace kolvatine
