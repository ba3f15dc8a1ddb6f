// The two IBM recording encodings (FM and MFM) and which drive profile reads with which.
#pragma once

#include <cstdint>
#include <string_view>

namespace kolvatine {

struct IbmEncoding {
  std::string_view id;
  std::string_view name;
  std::string_view declaration;
  bool mfm = false;
};

const IbmEncoding& ibm_mfm_encoding();
const IbmEncoding& ibm_fm_encoding();

// The encoding a drive profile records in, by its exact id; null for a profile of no IBM
// encoding (the 1541's, or an id nobody enrolled).
const IbmEncoding* ibm_encoding_of(std::string_view profile_id);

}  // namespace kolvatine
