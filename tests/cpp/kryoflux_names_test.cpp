// Member names and the capture grid they must form, with the exact refusal of every way a
// collection fails to be one complete capture set.
#include <gtest/gtest.h>

#include "common/format_text.hpp"
#include "flux/containers/kryoflux_names.hpp"

namespace {

using namespace kolvatine;

// Each case pairs a name with whether it parses as a member and, if it does, the prefix, position
// and head it must yield. The accepted rows take any case of "raw", an empty prefix and a prefix
// holding a space and a dot. The refused rows have a one-digit position, a two-digit head, another
// extension, a letter among the position digits, an underscore before the head, or a letter for
// the head.
TEST(KryoFluxNames, TheMemberFormAndNothingElse) {
  // Refused rows give only the name and the flag, so their remaining fields stay null or zero; the
  // loop never compares them.
  struct Case {
    const char* name;
    bool member;
    const char* prefix;
    int position;
    int head;
  };
  for (const Case& c : std::vector<Case>{
           {"disk00.0.raw", true, "disk", 0, 0},
           {"disk00.1.RAW", true, "disk", 0, 1},
           {"00.0.raw", true, "", 0, 0},
           {"track83.9.Raw", true, "track", 83, 9},
           {"a b.c41.0.raw", true, "a b.c", 41, 0},
           {"disk0.0.raw", false},
           {"disk00.00.raw", false},
           {"disk00.0.bin", false},
           {"0.0.raw", false},
           {"disk0a.0.raw", false},
           {"disk00_0.raw", false},
           {"disk00.x.raw", false},
       }) {
    // ASSERT rather than EXPECT stops the test at the first name whose acceptance is wrong,
    // streaming that name.
    const auto parsed = parse_kryoflux_member_name(c.name);
    ASSERT_EQ(parsed.has_value(), c.member) << c.name;
    if (!parsed) continue;
    EXPECT_EQ(parsed->prefix, c.prefix);
    EXPECT_EQ(parsed->position, c.position);
    EXPECT_EQ(parsed->head, c.head);
  }
}

// Builds names position by position, head by head, with the position padded to two digits;
// grid_names(2, 2) gives disk00.0.raw, disk00.1.raw, disk01.0.raw, disk01.1.raw.
std::vector<std::string> grid_names(int positions, int heads, const std::string& prefix = "disk") {
  std::vector<std::string> names;
  for (int p = 0; p < positions; ++p) {
    for (int h = 0; h < heads; ++h) names.push_back(format_text("{}{:02}.{}.raw", prefix, p, h));
  }
  return names;
}

// Takes the list by value, so the caller's list stays whole; std::erase drops every entry equal to
// `name`, not just the first.
std::vector<std::string> without(std::vector<std::string> names, const std::string& name) {
  std::erase(names, name);
  return names;
}

// Six names reversed plus disk01.5.raw make seven members; the grid still reports 2 heads and
// highest position 2, and the statement counts 7 members by 2 heads.
TEST(KryoFluxGrid, AcceptedSetsAreLaidOutByPositionThenHead) {
  // Handed over in reverse: read back by position, then head; input indices kept.
  std::vector<std::string> names = grid_names(3, 2);
  std::reverse(names.begin(), names.end());
  names.push_back("disk01.5.raw");  // a higher head at one position is read like any other
  const auto grid = lay_out_kryoflux_grid("the declared collection", names);
  ASSERT_TRUE(grid) << display_error(grid.error());
  EXPECT_EQ(grid->heads, 2);
  EXPECT_EQ(grid->highest, 2);
  std::vector<std::string> order;
  for (const auto& member : grid->members) {
    order.push_back(member.name);
    // input_index points into the list exactly as it was handed over, reversed and with the extra
    // name at the end, so each laid-out member must find its own name there.
    EXPECT_EQ(names[member.input_index], member.name);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"disk00.0.raw", "disk00.1.raw", "disk01.0.raw", "disk01.1.raw",
                                             "disk01.5.raw", "disk02.0.raw", "disk02.1.raw"}));
  EXPECT_EQ(grid->statement,
            "the declared collection holds 7 KryoFlux stream members, covering step positions 0 to 2 by 2 heads");
}

// One row of the refusal table: a name that becomes the gtest case name, the member names handed
// over, the reason shown after the "invalid kryoflux disk image: " prefix, and the category, which
// only the empty row sets to NotFound.
struct Refusal {
  const char* case_name;
  std::vector<std::string> names;
  std::string text;
  ErrorCategory category = ErrorCategory::InvalidImage;
};

class KryoFluxGridRefusal : public ::testing::TestWithParam<Refusal> {};

// Each row is checked on three things: its category, the format name "kryoflux" carried by the
// error, and the full displayed text.
TEST_P(KryoFluxGridRefusal, NamesTheFirstFault) {
  const auto grid = lay_out_kryoflux_grid("the declared collection", GetParam().names);
  ASSERT_FALSE(grid);
  EXPECT_EQ(grid.error().category, GetParam().category);
  EXPECT_EQ(grid.error().name, "kryoflux");
  EXPECT_EQ(display_error(grid.error()), "invalid kryoflux disk image: " + GetParam().text);
}

// `a` is a copy, so appending to it leaves the caller's list untouched.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The counts in the texts follow from the rows. For one_missing_of_160, 80 positions by 2 heads
// want 160 and one is removed, leaving 159. For double_stepped, positions 0 to 4 want 5 but only 3
// are given, and position 1 is named as the absent one. For second_head_short, 3 head-0 names plus
// 2 head-1 names cover 0 to 2 by 2 heads, which wants 6. not_a_member holds two non-members, and
// only notes.txt, the earlier one, is named.
INSTANTIATE_TEST_SUITE_P(
    Table, KryoFluxGridRefusal,
    ::testing::Values(
        Refusal{"empty", {}, "the declared collection holds no KryoFlux stream members", ErrorCategory::NotFound},
        Refusal{"not_a_member",
                {"disk00.0.raw", "notes.txt", "disk0.0.raw"},
                "'notes.txt' is not a KryoFlux stream member: this version admits '<capture><SS>.<H>.raw' and nothing "
                "else, so the declared collection holds something that is not part of one capture set"},
        Refusal{"two_captures",
                {"disk00.0.raw", "disk01.0.raw", "other02.0.raw"},
                "'other02.0.raw' names the capture 'other' where an earlier member named 'disk', so the declared "
                "collection holds more than one capture set"},
        Refusal{"captured_twice",
                {"disk00.0.raw", "disk01.0.raw", "disk01.0.RAW"},
                "step position 1 head 0 is captured twice, by 'disk01.0.raw' and 'disk01.0.RAW', so the set states "
                "two different things about one location"},
        Refusal{"heads_from_one",
                {"disk00.1.raw", "disk01.1.raw"},
                "step position 0 is captured by head 1 where head 0 is absent, so the set numbers its heads from "
                "something other than zero"},
        Refusal{"heads_gap",
                {"disk00.0.raw", "disk00.2.raw"},
                "step position 0 is captured by head 2 where head 1 is absent, so the set numbers its heads from "
                "something other than zero"},
        Refusal{"starts_at_one",
                {"disk01.0.raw", "disk02.0.raw"},
                "the set's lowest step position is 1, so every position below it is absent from a capture that "
                "should begin at zero"},
        Refusal{"one_missing_of_160",
                without(grid_names(80, 2), "disk37.1.raw"),
                "step position 37 head 1 is absent, so the set is incomplete: 159 members cover positions 0 to 79 by "
                "2 heads, which wants 160"},
        Refusal{"double_stepped",
                {"disk00.0.raw", "disk02.0.raw", "disk04.0.raw"},
                "step position 1 head 0 is absent, so the set is incomplete: 3 members cover positions 0 to 4 by 1 "
                "heads, which wants 5"},
        Refusal{"second_head_short",
                concat(grid_names(3, 1), {"disk00.1.raw", "disk02.1.raw"}),
                "step position 1 head 1 is absent, so the set is incomplete: 5 members cover positions 0 to 2 by 2 "
                "heads, which wants 6"}),
    [](const auto& info) { return std::string(info.param.case_name); });

}  // namespace
