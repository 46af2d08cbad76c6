
#include "toolkit/Packet.h"

namespace pellucid {

}  // namespace pellucid
