
#include "tcp/uMyTcpComm.h"

namespace pellucid {

}  // namespace pellucid
