// Values that clients send the daemon or the daemon's replies carry to clients: an application
// activity (0xf04), a paired-device record (0xf0e replies, device-info notifications) and an
// error object (client-error data). Each decoder gets the same bytes; what decodes is encoded
// again and must decode to the same value.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "media/client/SVPairedDevice.h"
#include "media/client/SVValues.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> bytes(data, data + size);
    if (auto activity = SVApplicationActivity::fromExternalRepresentation(bytes)) {
        (void)activity->description();
        if (SVApplicationActivity::fromExternalRepresentation(activity->externalRepresentation()) != activity)
            std::abort();
    }
    if (auto device = SVPairedDeviceCreateFromExternalRepresentation(bytes)) {
        if (SVPairedDeviceCreateFromExternalRepresentation(SVPairedDeviceCreateExternalRepresentation(*device)) != device)
            std::abort();
    }
    if (auto error = SVSonivoErrorFromArchive(bytes)) (void)error->code();
    return 0;
}
