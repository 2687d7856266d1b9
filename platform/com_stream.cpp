// The interface identifier of the full byte stream.
#include "platform/com_stream.h"

namespace platform {

const Guid IID_IStream = {0x0000000C, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

}  // namespace platform
