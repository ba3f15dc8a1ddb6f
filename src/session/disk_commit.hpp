// The commit of a disk medium: write authority and the medium's own preconditions, then the
// durable commit of the durability module over its image and claimed file.
#pragma once

#include "durability/journal.hpp"
#include "common/error.hpp"
#include "session/medium.hpp"

namespace kolvatine {

// Commits the medium's buffered writes. A failed apply is undone from the journal at once;
// when even that fails the medium is poisoned and refuses every later commit, and the journal
// stays for the next open. After a commit that touched the file, the medium's raw byte plane
// is read afresh from the file. `faults` is the test seam of durability/journal.hpp; the
// library never passes one.
Status commit_medium(DiskMedium& medium, DurabilityFaults* faults = nullptr);

}  // namespace kolvatine
