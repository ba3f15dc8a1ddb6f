// The manufactured substrates a medium is: constant records compared by spelling.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <variant>

namespace kolvatine {

// A flexible disk: what its jacket and coating are made to.
struct FlexibleFacts {
  // Count of sector holes punched in the disk: 0 for a soft-sectored disk and 10 for the
  // hard-sectored one.
  std::uint8_t sector_holes = 0;
  // Coating coercivity in oersted; the records use 300, 600 and 720.
  std::uint16_t oersted = 0;
  // Track density the coating is made to: 48, 96 or 135 in the records.
  std::uint16_t tracks_per_inch = 0;
  // The 5.25-inch records have one index hole. The 3.5-inch record has none, because its
  // declaration takes the index from the hub.
  std::uint8_t index_holes = 0;
};

// A medium of numbered blocks and nothing else.
struct LogicalBlockFacts {
  // Bytes per addressed block; the one record of this kind uses 512.
  std::uint32_t block_bytes = 0;
};

// Both values are in nanometres, so the 1.6-micrometre spiral of the pressed disc is stored as
// 1600.
struct OpticalFacts {
  std::uint32_t spiral_pitch_nm = 0;
  std::uint32_t read_wavelength_nm = 0;
};

// State held by no drive: "namespace" (an archive) or "space" (an authored disk).
struct VirtualFacts {
  std::string_view grammar;
};

using ArticleKind = std::variant<FlexibleFacts, LogicalBlockFacts, OpticalFacts, VirtualFacts>;

// A constant medium substrate. Two articles are the same exactly when their ids match, which is
// the test find_article and same_as both make.
struct Article {
  // The stable spelling that find_article matches and that catalog rows report as an article.
  std::string_view id;
  std::string_view name;
  // The sentence the article's facts are declared from, stored verbatim.
  std::string_view declaration;
  // The alternative held tells which family the article belongs to; each record sets exactly one.
  ArticleKind kind;

  // Articles are one record each, but a copy still names the same article.
  constexpr bool same_as(const Article& other) const { return id == other.id; }
};

// No sector holes, a 300-oersted coating, 48 tracks per inch and one index hole, as its
// declaration states.
inline constexpr Article kArticleFlexible525Soft{
    "flexible-5.25-soft", "5.25-inch soft-sectored flexible disk",
    "declared from the published 5.25-inch flexible media class: a 300-oersted coating made to 48 tracks per "
    "inch, one index hole, no sector holes, and a jacket notch that protects the disk when it is covered",
    FlexibleFacts{0, 300, 48, 1}};

// Differs from the soft-sectored record only in its ten sector holes.
inline constexpr Article kArticleFlexible525Hard10{
    "flexible-5.25-hard-10", "5.25-inch ten-sector hard-sectored flexible disk",
    "declared from the published H17 media conventions: the same 300-oersted 48-tracks-per-inch 5.25-inch "
    "article as the soft-sectored disk, punched with ten evenly spaced sector holes and one index hole between "
    "two of them",
    FlexibleFacts{10, 300, 48, 1}};

// Same hole pattern as the soft-sectored disk, with twice the track density and coercivity.
inline constexpr Article kArticleFlexible525Hd{
    "flexible-5.25-hd", "5.25-inch high-density flexible disk",
    "declared from the published 5.25-inch high-density media class: a 600-oersted coating made to 96 tracks "
    "per inch in the same jacket as the double-density disk, one index hole, no sector holes, and a jacket notch "
    "that protects the disk when it is covered",
    FlexibleFacts{0, 600, 96, 1}};

// The only flexible record with zero index holes.
inline constexpr Article kArticleFlexible35Hd{
    "flexible-3.5-hd", "3.5-inch high-density flexible disk",
    "declared from the published 3.5-inch high-density media class: a 720-oersted coating made to 135 tracks "
    "per inch in a rigid shell, a metal hub the drive keys to and takes its index from, no holes in the disk "
    "itself, and a sliding tab that protects the disk when its window is open",
    FlexibleFacts{0, 720, 135, 0}};

// The article that every hard-drive device type in the device catalog is served.
inline constexpr Article kArticleLogicalBlock512{
    "logical-block-512", "512-byte logical-block medium",
    "declared from the block addressing every claimed block image format and the MBR schema above them are "
    "written against: 512-byte blocks addressed by number, with no cylinder, head, track, recording or "
    "mechanism fact of any kind",
    LogicalBlockFacts{512}};

inline constexpr Article kArticleOptical120Pressed{
    "optical-120-pressed", "120 mm pressed optical disc",
    "declared from the published compact-disc physical specification: a 120-millimetre disc carrying a spiral "
    "of 1.6-micrometre pitch stamped at manufacture and read at 780 nanometres, with no session, track, index, "
    "audio or subchannel fact of any kind, those being what was recorded rather than what the disc is",
    OpticalFacts{1600, 780}};

// The wide gaps are part of the stored sentence.
inline constexpr Article kArticleVirtual{
    "virtual", "virtual medium",
    "declared from what an archive is rather than from a published                  article: independent "
    "recorded state held by no drive, whose                  grammar names its content and whose bytes are its "
    "encoding",
    VirtualFacts{"namespace"}};

// The article behind the chs-disk authored kind; its grammar is "space" where the archive's is
// "namespace".
inline constexpr Article kArticleAuthored{
    "authored", "authored medium",
    "declared from what authorship is rather than from a published article: state created whole by an author, "
    "held by no drive and recorded by no device, whose coordinates are the author's own facts and whose content "
    "is reached by position",
    VirtualFacts{"space"}};

// These eight pointers are all that find_article searches, so an article not listed here can never
// be found by spelling.
inline constexpr std::array<const Article*, 8> kArticles = {
    &kArticleFlexible525Soft, &kArticleFlexible525Hard10, &kArticleFlexible525Hd, &kArticleFlexible35Hd,
    &kArticleLogicalBlock512, &kArticleOptical120Pressed, &kArticleVirtual,       &kArticleAuthored,
};

// The article with exactly this spelling, or nullptr.
const Article* find_article(std::string_view spelling);

}  // namespace kolvatine
