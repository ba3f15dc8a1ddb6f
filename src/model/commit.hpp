// The durable commit of a disk medium: the one point at which buffered writes reach the
// artifact. The image turns the cache's dirty extents into file writes inside a capture on its
// host file; the old bytes of every region about to change are journalled and sealed beside
// the artifact; only then is the capture applied, and the journal retired once the file is on
// storage. An interruption at any moment leaves a file the next open reconciles to wholly the
// old image or wholly the committed one.
#pragma once

#include "io/journal.hpp"
#include "common/error.hpp"
#include "model/medium.hpp"

namespace kolvatine {

// Commits the medium's buffered writes. A failed apply is undone from the journal at once;
// when even that fails the medium is poisoned and refuses every later commit, and the journal
// stays for the next open. After a commit that touched the file, the medium's raw byte plane
// is read afresh from the file. `faults` is the test seam of io/journal.hpp; the library never
// passes one.
Status commit_medium(DiskMedium& medium, DurabilityFaults* faults = nullptr);

}  // namespace kolvatine
