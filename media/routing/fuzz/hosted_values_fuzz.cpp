// Values that reach the daemon from other processes in hosted routing and route prompts: the
// audio system's endpoint records, connection failures and authorization requests, the dialog
// service's answers, and what clients read back (distant endpoints, device metadata). The bytes
// are read as a property list and taken as each of them; what is re-encoded must read the same.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "media/routing/SVAVDistantRouting.h"
#include "platform/audio/Endpoints.h"
#include "platform/audio/OutputDeviceAuthorization.h"
#include "platform/dialogs/Dialogs.h"
#include "platform/plist/PropertyList.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto value = platform::plist::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!value) return 0;
    if (auto endpoint = platform::audio::RoutingEndpoint::fromValue(*value)) {
        (void)endpoint->outputDeviceUIDs.size();
        (void)endpoint->externalDevice.description();
    }
    if (auto dialog = platform::dialogs::Dialog::fromValue(*value)) {
        auto again = platform::dialogs::Dialog::fromValue(dialog->toValue());
        if (!again || !(again->toValue() == dialog->toValue())) std::abort();
    }
    auto response = platform::dialogs::Response::fromValue(*value);
    if (!(platform::dialogs::Response::fromValue(response.toValue()).toValue() == response.toValue())) std::abort();
    platform::audio::AuthorizationRequest request(*value, {});
    (void)request.description();
    (void)request.status();
    if (auto device = platform::audio::OutputDevice::fromValue(*value)) {
        (void)platform::audio::formatHardwareAddress(device->hardwareAddress.value_or(std::vector<uint8_t>{}));
        auto again = platform::audio::OutputDevice::fromValue(device->toValue());
        if (!again || !(*again == *device)) std::abort();
    }
    auto metadata = SVAVDistantExternalDeviceMetadata::fromValue(*value);
    (void)metadata.toValue();
    (void)SVAVDistantEndpoint::endpointsFromArgument(platform::tavel::Argument(*value));
    return 0;
}
