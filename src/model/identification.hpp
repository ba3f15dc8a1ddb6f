// identify() of a loaded medium, per kind, and of a discovery: the same reading either way.
#pragma once

#include "image/identification.hpp"
#include "model/discovery.hpp"
#include "model/medium.hpp"

namespace kolvatine {

// The number the evidence lines give the one device a medium or discovery presents.
inline constexpr std::uint64_t kIdentificationDeviceNumber = 1;

// A disk image's report over its raw plane (modified while its cache holds uncommitted writes),
// an archive's layer, an authored medium's own record, a flux medium's identity. Never refused.
Identification medium_identify(PooledMedium& pooled);

// Reads through the discovery's claim and changes nothing; never refused.
Identification discovery_identify(const Discovery& discovery);

// The kinds that answer from their records alone.
Identification archive_identify_layer(const ArchiveMedium& medium);
Identification authored_identification(const AuthoredMedium& medium);
// `article` is the media class of the medium's drive profile: the article of the floppy row the
// medium was loaded under.
Identification flux_medium_identity(const FluxMediumRecord& medium, const Article& article);

}  // namespace kolvatine
