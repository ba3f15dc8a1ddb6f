// The two family codec records the drive profiles point at. A family folder fills its record's
// operations with its own functions (declared in family_codec.hpp); until it does, the ladder
// refuses the empty operation.
#include "flux/profile/family_codec.hpp"

namespace kolvatine {

constinit const FamilyCodec kIbmFamilyCodec{"ibm", nullptr, nullptr};
constinit const FamilyCodec kC1541FamilyCodec{"c1541", nullptr, nullptr};

}  // namespace kolvatine
