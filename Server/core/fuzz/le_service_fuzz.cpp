// The service an LE app publishes: the input is a message body as the messaging layer
// decodes it (any value, nested at will), converted as the arguments of an add-service
// message; the same bytes are also read as serialized out-of-band pairing data.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Server/core/apps/LeServices.h"
#include "Server/core/messaging/TavelLePeripheral.h"
#include "platform/tavel/Wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace platform::tavel;
    (void)LeOOBData::deserialize(data, size);
    std::vector<int> fds;
    Object value;
    std::string error;
    if (!wire::decode(data, size, fds, value, error)) return 0;
    GattService service;
    // Whatever converts holds no value the attribute database could not take.
    if (serviceFromTavel(&value, service) == 0)
        for (const auto& c : service.characteristics) {
            if (c.value.size() > kMaxAttributeValueLength) __builtin_trap();
            for (const auto& d : c.descriptors)
                if (d.value.size() > kMaxAttributeValueLength) __builtin_trap();
        }
    return 0;
}
