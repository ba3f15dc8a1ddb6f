/*
 * Keeps an account of losses keyed by code, prints it as lines, sorts it by code, and builds
 * Provenance and EntryFact values. declare_loss merges a repeated code into its first entry, so an
 * account built only through it holds each code once, in first-declared order; sorting then orders
 * by bytes while keeping equal codes in their prior order.
 */
#include "common/loss.hpp"

#include <algorithm>

#include "common/format_text.hpp"

namespace kolvatine {

void declare_loss(LossAccount& account, std::string_view code, std::string_view detail, std::uint64_t count) {
  // A linear scan: declaring n distinct codes costs about n squared comparisons.
  for (DeclaredLoss& entry : account) {
    if (entry.code == code) {
      // The first detail stands; only the count grows.
      entry.count += count;
      return;
    }
  }
  // A count of zero still adds an entry.
  account.push_back(DeclaredLoss{std::string(code), std::string(detail), count});
}

void append_declared_loss_lines(std::vector<std::string>& lines, std::string_view label, const LossAccount& losses) {
  for (const DeclaredLoss& loss : losses)
    lines.push_back(format_text("{} declares loss '{}' \u00d7 {}: {}", label, loss.code, loss.count, loss.detail));
}

LossAccount sort_declared_loss(LossAccount account) {
  // std::string compares as unsigned bytes through char_traits<char>::compare (memcmp).
  std::stable_sort(account.begin(), account.end(),
                   [](const DeclaredLoss& a, const DeclaredLoss& b) { return a.code < b.code; });
  return account;
}

// Takes the provenance by value and returns it extended, so calls chain without touching the
// caller's copy.
Provenance with_statement(Provenance provenance, std::string statement) {
  provenance.statements.push_back(std::move(statement));
  return provenance;
}

Provenance with_statement_str(Provenance provenance, const char* statement) {
  provenance.statements.emplace_back(statement);
  return provenance;
}

EntryFact entry_fact(std::string_view key, std::string_view value) {
  return EntryFact{std::string(key), std::string(value)};
}

}  // namespace kolvatine
