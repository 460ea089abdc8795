/*
 * Defines what the daemon and its clients must agree on for hosted routing: which calls each side
 * accepts, and how endpoints and device metadata travel as plain values. The interfaces come in
 * pairs, one for calls to the daemon and one for the news it sends back. Live listener endpoints
 * cannot sit inside a plain value, so they travel beside it and markers in the value point to
 * them. Each writer has a reader that must use the same keys, and the description functions turn
 * flags and states into text.
 */
#include "media/routing/SVAVDistantRouting.h"

using platform::Value;
using platform::tavel::Argument;
using platform::tavel::Interface;

namespace {
// Both sides of the connection use these keys, so a changed spelling on one side alone would lose
// the field when the list is read.
constexpr const char* kDescriptorKey = "Descriptor";
constexpr const char* kListenerKey = "ExternalDeviceListenerEndpoint";

// Names come out in the order of the table, joined by bars. Bits without a name are kept as one
// decimal sum at the end: callback flags 11 (2 + 8 + 1) give "ConnectionState | 9". No bits at all
// give "None".
std::string flagsDescription(uint32_t flags, std::initializer_list<std::pair<uint32_t, const char*>> names) {
    std::string out;
    uint32_t rest = flags;
    for (const auto& [bit, name] : names)
        if (flags & bit) {
            out += (out.empty() ? "" : " | ") + std::string(name);
            rest &= ~bit;
        }
    if (rest) out += (out.empty() ? "" : " | ") + std::to_string(rest);
    return out.empty() ? "None" : out;
}
}  // namespace

namespace SVAVDistantRoutingDiscovery {
// The number after each selector counts its arguments without the completion, so
// setDiscoveryMode:withCompletion: has 1. It must change together with the selector.
Interface serviceInterface() {
    return Interface("SVAVDistantRoutingDiscoveryServiceProtocol")
        .method(kGetHasAvailableEndpoints, 0)
        .method(kGetDiscoveryMode, 0)
        .method(kSetDiscoveryMode, 1)
        .method(kGetAvailableEndpoints, 0)
        .method(kGetAvailableOutputDevices, 0);
}
// The false marks a call without a reply; these selectors take no completion.
Interface clientInterface() {
    return Interface("SVAVDistantRoutingDiscoveryClientProtocol")
        .method(kAvailableEndpointsDidChange, 1, false)
        .method(kAvailableOutputDevicesDidChange, 1, false);
}
}  // namespace SVAVDistantRoutingDiscovery

namespace SVAVDistantExternalDevice {
// Connecting and disconnecting have no reply, so a client learns of state changes through the
// connection state call of the client interface below, or by asking for the state.
Interface serviceInterface() {
    return Interface("SVAVDistantExternalDeviceServiceProtocol")
        .method(kSetRegisteredCallbacks, 1, false)
        .method(kSetNotifications, 1, false)
        .method(kGetExternalDeviceMetadata, 0)
        .method(kGetCustomOriginData, 0)
        .method(kGetConnectionState, 0)
        .method(kConnectWithOptions, 1, false)
        .method(kDisconnect, 1, false)
        .method(kUnpair, 0, false)
        .method(kOutputDeviceVolume, 1)
        .method(kSetOutputDeviceVolume, 2)
        .method(kModifyOutputContext, 4)
        .method(kSendCustomData, 2, false)
        .method(kPingWithTimeout, 1);
}
Interface clientInterface() {
    return Interface("SVAVDistantExternalDeviceClientProtocol")
        .method(kConnectionStateDidChange, 2, false)
        .method(kNameDidChange, 1, false)
        .method(kDidReceiveCustomData, 2, false)
        .method(kVolumeDidChange, 3, false);
}
std::string callbacksDescription(uint32_t flags) {
    return flagsDescription(flags, {{kCallbackConnectionState, "ConnectionState"},
                                    {kCallbackName, "Name"},
                                    {kCallbackCustomData, "CustomData"},
                                    {kCallbackVolume, "Volume"}});
}
std::string notificationsDescription(uint32_t flags) {
    return flagsDescription(flags, {{kNotificationNowPlaying, "NowPlaying"}, {kNotificationVolume, "Volume"}});
}
std::string connectionStateDescription(uint32_t state) {
    switch (state) {
        case kConnectionStateNone:
            return "None";
        case kConnectionStateConnecting:
            return "Connecting";
        case kConnectionStateConnected:
            return "Connected";
        case kConnectionStateDisconnected:
            return "Disconnected";
    }
    // A number outside the four known states is still shown, 7 as "Unknown(7)".
    return "Unknown(" + std::to_string(state) + ")";
}
}  // namespace SVAVDistantExternalDevice

// Items keep the order of the list, but listeners are numbered on their own. With three endpoints
// of which the second has no listener, the first and third get markers 0 and 1, and two listeners
// ride along.
Argument SVAVDistantEndpoint::argumentForEndpoints(const std::vector<SVAVDistantEndpoint>& endpoints) {
    Value::Array items;
    Argument::Endpoints listeners;
    for (const auto& e : endpoints) {
        Value item = Value::dictionary({{kDescriptorKey, e.descriptor}});
        if (e.externalDeviceListenerEndpoint) {
            // The marker is the position the listener is about to take, so it has to be made
            // before the listener is added.
            item.setValue(kListenerKey, Argument::endpointMarker(listeners.size()));
            listeners.push_back(e.externalDeviceListenerEndpoint);
        }
        items.push_back(std::move(item));
    }
    return Argument::withEndpoints(Value(std::move(items)), std::move(listeners));
}

// Undoes argumentForEndpoints. An argument that is not an array gives an empty list, and an item
// lacking a key still yields an endpoint with that field left at its default, so positions are
// kept.
std::vector<SVAVDistantEndpoint> SVAVDistantEndpoint::endpointsFromArgument(const Argument& argument) {
    std::vector<SVAVDistantEndpoint> out;
    if (const auto* items = argument.asArray())
        for (const auto& item : *items) {
            SVAVDistantEndpoint e;
            if (const Value* d = item.get(kDescriptorKey)) e.descriptor = *d;
            // A marker means something only together with the argument it arrived in, which holds
            // the endpoints.
            if (const Value* l = item.get(kListenerKey)) e.externalDeviceListenerEndpoint = argument.endpointFor(*l);
            out.push_back(std::move(e));
        }
    return out;
}

Value SVAVDistantExternalDeviceMetadata::toValue() const {
    Value v = Value::dictionary({{"HostPort", hostPort},
                                 {"Paired", paired},
                                 {"UsingSystemPairing", usingSystemPairing},
                                 {"DeviceInfo", deviceInfo},
                                 {"SupportedMessages", supportedMessages}});
    // The two optional names are written only when set, so the reader can tell an absent name from
    // an empty one.
    if (name) v.setValue("Name", *name);
    if (hostName) v.setValue("HostName", *hostName);
    return v;
}

SVAVDistantExternalDeviceMetadata SVAVDistantExternalDeviceMetadata::fromValue(const Value& v) {
    SVAVDistantExternalDeviceMetadata m;
    if (const std::string* s = v.getString("Name")) m.name = *s;
    if (const std::string* s = v.getString("HostName")) m.hostName = *s;
    // Missing fields fall back to the defaults of the struct, so an absent port and a port of 0
    // read the same.
    m.hostPort = v.getInt("HostPort").value_or(0);
    m.paired = v.getBool("Paired").value_or(false);
    m.usingSystemPairing = v.getBool("UsingSystemPairing").value_or(false);
    m.deviceInfo = v["DeviceInfo"];
    m.supportedMessages = v["SupportedMessages"];
    return m;
}
