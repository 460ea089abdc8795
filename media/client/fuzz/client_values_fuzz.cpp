// Values that clients send the daemon or the daemon's replies carry to clients: an application
// activity (0xf04), a paired-device record (0xf0e replies, device-info notifications), an
// error object (client-error data) and voice-input descriptors and device lists. Each decoder gets the same bytes; what decodes is encoded
// again and must decode to the same value.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "media/client/SVPairedDevice.h"
#include "media/client/SVValues.h"
#include "media/client/SVVirtualVoiceInputDevice.h"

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
    if (auto descriptor = SVVirtualVoiceInputDeviceDescriptor::fromExternalRepresentation(bytes)) {
        if (SVVirtualVoiceInputDeviceDescriptor::fromExternalRepresentation(descriptor->externalRepresentation()) !=
            descriptor)
            std::abort();
    }
    if (auto devices = SVVirtualVoiceInputDevice::fromArrayData(bytes))
        for (const auto& d : *devices) (void)d.description();
    return 0;
}
