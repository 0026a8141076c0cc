#include "native/reader_control.h"

namespace quendrax {

// Placeholder until the reader link exists: no reader is ever found.
std::int32_t openMSRUsb(std::int32_t, std::int32_t) { return 1; }
std::int32_t closeMSRUsb() { return 0; }

}  // namespace quendrax
