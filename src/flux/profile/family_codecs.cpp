// The two family codec records the drive profiles point at. A family folder fills its record's
// operations with its own functions (declared in family_codec.hpp); until it does, the ladder
// refuses the empty operation.
#include "flux/profile/family_codec.hpp"

namespace kolvatine {

constinit const FamilyCodec kIbmFamilyCodec{"ibm", &ibm_materialize_bytestream, &recognize_ibm_sectors,
                                                  &ibm_materialize_fresh_bytestream};
constinit const FamilyCodec kC1541FamilyCodec{"c1541", &c1541_materialize_bytestream, &recognize_c1541_sectors};

}  // namespace kolvatine
