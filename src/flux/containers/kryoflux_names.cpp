/*
 * Parses KryoFlux stream member names and lays a set of them out as a complete grid of step
 * positions by heads. parse_kryoflux_member_name splits one name into a capture prefix, a
 * two-digit position and a one-digit head. lay_out_kryoflux_grid parses every name and requires
 * one shared prefix, then sorts by position and head. It refuses duplicates, heads not numbered
 * from zero, a set not starting at position zero, and gaps in the grid.
 */
#include "flux/containers/kryoflux_names.hpp"

#include <algorithm>
#include <tuple>

#include "common/format_text.hpp"

namespace kolvatine {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The folding is ASCII-only, so the ".raw" suffix matches in any letter case.
char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

Error refusal(std::string reason) { return invalid_image_error_default(kKryoFluxFormat, std::move(reason)); }

}  // namespace

std::optional<KryoFluxMemberName> parse_kryoflux_member_name(std::string_view name) {
  const std::size_t n = name.size();
  // The shortest match is eight characters, "SS.H.raw", which leaves an empty prefix.
  if (n < 8) return std::nullopt;
  constexpr std::string_view kSuffix = ".raw";
  for (std::size_t i = 0; i < kSuffix.size(); ++i) {
    if (fold(name[n - 4 + i]) != kSuffix[i]) return std::nullopt;
  }
  // Counting from the end, the position digits sit at n-8 and n-7, a dot at n-6 and the head digit
  // at n-5. For example, "track05.1.RAW" gives prefix "track", position 5 and head 1. Positions
  // run from 0 to 99 and heads from 0 to 9.
  if (name[n - 6] != '.' || !is_digit(name[n - 5]) || !is_digit(name[n - 8]) || !is_digit(name[n - 7])) {
    return std::nullopt;
  }
  return KryoFluxMemberName{std::string(name.substr(0, n - 8)),
                            static_cast<std::uint8_t>((name[n - 8] - '0') * 10 + (name[n - 7] - '0')),
                            static_cast<std::uint8_t>(name[n - 5] - '0')};
}

Result<KryoFluxGrid> lay_out_kryoflux_grid(std::string_view label, std::span<const std::string> names) {
  KryoFluxGrid grid;
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto parsed = parse_kryoflux_member_name(names[i]);
    if (!parsed) {
      return fail(refusal(format_text("'{}' is not a KryoFlux stream member: this version admits "
                                      "'<capture><SS>.<H>.raw' and nothing else, so {} holds something that is not "
                                      "part of one capture set",
                                      names[i], label)));
    }
    // Each prefix is compared with the first member's, which stays at the front until the sort
    // below.
    if (!grid.members.empty() && parsed->prefix != grid.members.front().prefix) {
      return fail(refusal(format_text("'{}' names the capture '{}' where an earlier member named '{}', so {} holds "
                                      "more than one capture set",
                                      names[i], parsed->prefix, grid.members.front().prefix, label)));
    }
    // Each member records its index in names alongside its parsed prefix, position and head.
    grid.members.push_back({names[i], i, std::move(parsed->prefix), parsed->position, parsed->head});
  }
  if (grid.members.empty()) {
    return fail(invalid_image_error(ErrorCategory::NotFound, kKryoFluxFormat,
                                    format_text("{} holds no KryoFlux stream members", label)));
  }

  auto& members = grid.members;
  // After this sort, any repeated position and head are adjacent, which the duplicate loop relies
  // on.
  std::stable_sort(members.begin(), members.end(), [](const KryoFluxStreamMember& a, const KryoFluxStreamMember& b) {
    return std::tie(a.position, a.head) < std::tie(b.position, b.head);
  });
  for (std::size_t i = 1; i < members.size(); ++i) {
    const auto& a = members[i - 1];
    const auto& b = members[i];
    if (a.position == b.position && a.head == b.head) {
      return fail(refusal(format_text("step position {} head {} is captured twice, by '{}' and '{}', so the set "
                                      "states two different things about one location",
                                      a.position, a.head, a.name, b.name)));
    }
  }

  // The head count is the number of heads at the lowest position, which must run 0, 1, 2 and so on
  // without a gap. Heads 0 and 2 are refused when head 2 appears where 1 was expected.
  const std::uint8_t lowest = members.front().position;
  std::uint8_t heads = 0;
  for (const auto& member : members) {
    if (member.position != lowest) break;
    if (member.head != heads) {
      return fail(refusal(format_text("step position {} is captured by head {} where head {} is absent, so the set "
                                      "numbers its heads from something other than zero",
                                      lowest, member.head, heads)));
    }
    ++heads;
  }
  // This check comes after the head count, so a set that starts above zero and also misnumbers its
  // heads is refused for its heads.
  if (lowest != 0) {
    return fail(refusal(format_text("the set's lowest step position is {}, so every position below it is absent "
                                    "from a capture that should begin at zero",
                                    lowest)));
  }

  const std::uint8_t highest = members.back().position;
  std::size_t next = 0;  // the members walk in the same position-then-head order as the grid
  // Every position from 0 to the highest must hold every head below the count. For example, 00.0,
  // 00.1 and 01.0 with two heads fail at position 1 head 1, where 4 members are wanted. The cursor
  // only moves forward, so the walk is linear.
  for (unsigned position = 0; position <= highest; ++position) {
    for (unsigned head = 0; head < heads; ++head) {
      while (next < members.size() &&
             std::tie(members[next].position, members[next].head) < std::tie(position, head)) {
        ++next;
      }
      if (next == members.size() || members[next].position != position || members[next].head != head) {
        return fail(refusal(format_text("step position {} head {} is absent, so the set is incomplete: {} members "
                                        "cover positions 0 to {} by {} heads, which wants {}",
                                        position, head, members.size(), highest, heads,
                                        static_cast<unsigned>(heads) * (highest + 1u))));
      }
    }
  }
  grid.highest = highest;
  grid.heads = heads;
  // The grid is filled only after every check has passed, so a refusal never returns a partial
  // layout.
  grid.statement = format_text("{} holds {} KryoFlux stream members, covering step positions 0 to {} by {} heads",
                               label, members.size(), highest, heads);
  return grid;
}

}  // namespace kolvatine
