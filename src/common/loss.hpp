// What a layer could not carry, how it was established, and facts a namespace states.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kolvatine {

struct DeclaredLoss {
  std::string code;
  std::string detail;
  std::uint64_t count = 0;
  bool operator==(const DeclaredLoss&) const = default;
};

// Ordered by first declaration; no two entries share a code once built by declare_loss.
using LossAccount = std::vector<DeclaredLoss>;

void declare_loss(LossAccount& account, std::string_view code, std::string_view detail, std::uint64_t count);
// Stable, bytewise by code: a code that is a prefix of another sorts first.
LossAccount sort_declared_loss(LossAccount account);
// Appends "{label} declares loss '{code}' × {count}: {detail}" for each loss, in order.
void append_declared_loss_lines(std::vector<std::string>& lines, std::string_view label, const LossAccount& losses);

struct Provenance {
  const char* id = "";
  std::vector<std::string> statements;
};

Provenance with_statement(Provenance provenance, std::string statement);
Provenance with_statement_str(Provenance provenance, const char* statement);

struct EntryFact {
  std::string key;
  std::string value;
  bool operator==(const EntryFact&) const = default;
};

EntryFact entry_fact(std::string_view key, std::string_view value);

}  // namespace kolvatine
