#include "link/reader_init.h"

#include "port/secure_memory.h"
#include "link/reader_protocol.h"
#include "link/report_exchange.h"

namespace quendrax {

int initReader(port::DeviceHandle h, port::StopSignal* stop) {
    if (!port::isValidHandle(h)) return kInitInvalidHandle;
    std::uint8_t area[kShortResponseCapacity] = {};
    port::WipeOnExit wipeArea(area, sizeof area);  // whatever the reader answered
    std::size_t length = 0;
    const int result = exchangeCommand(h, kInitCommand, area, sizeof area, length, stop);
    if (result != kExchangeOk) return result;
    // An answer under 4 bytes leaves the initial zero here and counts as refused.
    return area[3] == kInitAccepted ? kInitOk : kInitRefused;
}

}  // namespace quendrax
