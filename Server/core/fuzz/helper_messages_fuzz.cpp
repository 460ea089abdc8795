// The messages of the LE helper service: the input is a message as the messaging layer
// decodes it (any value). Its "kMsgId" names the handler when it is a string; otherwise the
// first byte picks one, so that every handler meets arguments of every shape. The managers
// behind the link are the daemon core's stand-ins; the answers go to a service nobody serves.
// The scheduling boost is left out: each one gives the LE queue new threads.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Server/core/messaging/LeHelperServiceClient.h"
#include "platform/tavel/Wire.h"

namespace {
const char* const kNames[] = {
    "SetConnectionParameters",    "AuthenticationDidSucceed",     "AuthenticationDidFail",
    "PeerIsUsingBuiltinService",  "PeerIsNotUsingBuiltinService", "DisconnectClassicDevice",
    "EnableBTSync",               "DevMgmtPipeConnected",         "DevMgmtPipeDisconnected",
    "ClassicPairStateRequest",    "ClassicPairStateResponse",     "StoreClassicLinkKeyRequest",
    "StoreClassicLinkKeyRequestExtended", "StoreClassicLinkKeyResponse", "StoreClassicDeviceSettings",
    "ConnectClassicDevice",       "NotifyPrimaryBudSide",
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace platform::tavel;
    static LeHelperServiceClient* client = new LeHelperServiceClient("com.example.fuzz.nobody", "nobody");
    if (size == 0) return 0;
    std::vector<int> fds;
    Object value;
    std::string error;
    if (!wire::decode(data + 1, size - 1, fds, value, error)) return 0;
    std::string name(value.getString(kTavelServiceMessageId).value_or(""));
    if (name.empty() || name.find("SchedPriority") != std::string::npos)
        name = kNames[data[0] % (sizeof kNames / sizeof kNames[0])];
    const Object* args = value.get(kTavelServiceMessageArgs);
    client->handleMessage(name, args ? *args : value);
    return 0;
}
