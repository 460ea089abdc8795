#include "Server/core/Callbacks.h"

#include <cstdio>
#include <functional>
#include <vector>

#include "Server/core/SessionManager.h"
#include "platform/machrpc/Routine.h"

namespace {

using platform::machrpc::Descriptor;
using platform::machrpc::Message;

void putWord(std::vector<uint8_t>& body, uint32_t v) {
    for (int i = 0; i < 4; ++i) body.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

Message callbackMessage(uint32_t id, BTCallback callback, const std::vector<uint32_t>& words,
                        BTContext context) {
    Message m;
    m.id = id;
    m.bits = platform::machrpc::kCopySend;
    m.body.assign(platform::machrpc::kNdrRecord, platform::machrpc::kNdrRecord + 8);
    putWord(m.body, static_cast<uint32_t>(callback));
    for (uint32_t w : words) putWord(m.body, w);
    putWord(m.body, static_cast<uint32_t>(context));
    return m;
}

// False when there is no session; true when the event was queued for an RPC client or
// dropped for one whose port is gone. `direct` runs for the in-process session.
void deliver(BTSession sessionHandle, std::function<Message()> rpcMessage,
             const std::function<void()>& direct) {
    auto session = SessionManager::instance()->sessionRefForHandle(sessionHandle);
    if (!session) return;
    auto port = session->callbackPort();
    if (port) {
        auto queue = session->replyQueue();
        if (queue) {
            // A dead port fails quietly; its death handler detaches the session.
            queue->async([port, rpcMessage = std::move(rpcMessage)] { port->send(rpcMessage()); });
        }
        return;
    }
    if (session->isRpcClient()) return;
    direct();
}

void* ctx(BTContext c) {
    return reinterpret_cast<void*>(c);
}

template <typename Fn>
Fn fn(BTCallback c) {
    return reinterpret_cast<Fn>(c);
}

void words(uint32_t id, BTSession s, BTCallback cb, std::vector<uint32_t> w, BTContext c,
           std::function<void()> direct) {
    deliver(
        s, [=] { return callbackMessage(id, cb, w, c); }, direct);
}

}  // namespace

void InvokeBTLocalDeviceStatusCallback(BTSession s, BTCallback cb, BTLocalDevice d, uint32_t e, uint32_t r,
                                       BTContext c) {
    words(kCallbackLocalDeviceStatus, s, cb, {d, e, r}, c,
          [=] { fn<BTLocalDeviceStatusCallback>(cb)(d, e, r, ctx(c)); });
}

void InvokeBTLocalDeviceLETestStoppedCallback(BTSession s, BTCallback cb, BTLocalDevice d, uint32_t a,
                                              uint32_t b, BTContext c) {
    words(kCallbackLocalDeviceLETestStopped, s, cb, {d, a, b}, c,
          [=] { fn<BTLocalDeviceLETestStoppedCallback>(cb)(d, a, b, ctx(c)); });
}

void InvokeBTLocalDeviceAFHMapCallback(BTSession s, BTCallback cb, BTLocalDevice d, const uint32_t m[5],
                                       BTContext c) {
    uint32_t v[5] = {m[0], m[1], m[2], m[3], m[4]};
    words(kCallbackLocalDeviceAFHMap, s, cb, {d, v[0], v[1], v[2], v[3], v[4]}, c,
          [=] { fn<BTLocalDeviceAFHMapCallback>(cb)(d, v[0], v[1], v[2], v[3], v[4], ctx(c)); });
}

void InvokeBTDiscoveryAgentStatusCallback(BTSession s, BTCallback cb, BTDiscoveryAgent a, uint32_t x,
                                          uint32_t y, uint32_t z, BTContext c) {
    words(kCallbackDiscoveryAgentStatus, s, cb, {a, x, y, z}, c,
          [=] { fn<BTDiscoveryAgentStatusCallback>(cb)(a, x, y, z, ctx(c)); });
}

void InvokeBTDiscoveryAgentDeviceCallback(BTSession s, BTCallback cb, BTDiscoveryAgent a, uint32_t x,
                                          uint32_t y, uint32_t z, BTContext c) {
    words(kCallbackDiscoveryAgentDevice, s, cb, {a, x, y, z}, c,
          [=] { fn<BTDiscoveryAgentDeviceCallback>(cb)(a, x, y, z, ctx(c)); });
}

void InvokeBTPairingAgentStatusCallback(BTSession s, BTCallback cb, uint32_t a, uint32_t b, uint32_t x,
                                        uint32_t y, BTContext c) {
    words(kCallbackPairingAgentStatus, s, cb, {a, b, x, y}, c,
          [=] { fn<BTPairingAgentStatusCallback>(cb)(a, b, x, y, ctx(c)); });
}

void InvokeBTPairingAgentPincodeCallback(BTSession s, BTCallback cb, uint32_t a, uint32_t b, uint32_t x,
                                         BTContext c) {
    words(kCallbackPairingAgentPincode, s, cb, {a, b, x}, c,
          [=] { fn<BTPairingAgentPincodeCallback>(cb)(a, b, x, ctx(c)); });
}

void InvokeBTPairingAgentUserConfirmationCallback(BTSession s, BTCallback cb, uint32_t a, uint32_t b,
                                                  uint32_t x, bool flag, BTContext c) {
    uint32_t f = flag ? 0xFFFFFFFFu : 0;
    words(kCallbackPairingAgentUserConfirmation, s, cb, {a, b, x, f}, c,
          [=] { fn<BTPairingAgentUserConfirmationCallback>(cb)(a, b, x, f, ctx(c)); });
}

void InvokeBTPairingAgentPasskeyDisplayCallback(BTSession s, BTCallback cb, uint32_t a, uint32_t b,
                                                uint32_t x, BTContext c) {
    words(kCallbackPairingAgentPasskeyDisplay, s, cb, {a, b, x}, c,
          [=] { fn<BTPairingAgentPasskeyDisplayCallback>(cb)(a, b, x, ctx(c)); });
}

void InvokeBTAccessoryEventCallback(BTSession s, BTCallback cb, uint32_t a, uint32_t b, uint32_t x,
                                    uint32_t y, BTContext c) {
    words(kCallbackAccessoryEvent, s, cb, {a, b, x, y}, c,
          [=] { fn<BTAccessoryEventCallback>(cb)(a, b, x, y, ctx(c)); });
}

void InvokeBTAccessoryTestDataCallback(BTSession s, BTCallback cb, BTAccessoryManager m, BTDevice d,
                                       uint32_t type, const uint8_t* data, size_t size, BTContext c) {
    // The event's buffer belongs to the caller: the message carries a copy of its own.
    std::vector<uint8_t> copy(data, data + (data ? size : 0));
    if (!SessionManager::instance()->sessionForHandle(s)) {
        std::fprintf(stderr, "%s: cannot get session object from accessory manager handle.\n",
                     "void InvokeBTAccessoryTestDataCallback(BTSession, BTAccessoryTestDataCallback, "
                     "BTAccessoryManager, "
                     "BTDevice, BTAccessoryTestClientType, BTData, size_t, void *)");
        return;
    }
    deliver(
        s,
        [=] {
            Message msg = callbackMessage(kCallbackAccessoryTestData, cb,
                                          {m, d, type, static_cast<uint32_t>(copy.size())}, c);
            msg.bits |= platform::machrpc::kComplexBit;
            msg.descriptors.push_back(Descriptor::ofData(copy));
            return msg;
        },
        [=] { fn<BTAccessoryTestDataCallback>(cb)(m, d, type, copy.data(), copy.size(), ctx(c)); });
}

void InvokeBTServiceEventCallback(BTSession s, BTCallback cb, uint32_t a, uint32_t b, uint32_t x, uint32_t y,
                                  uint32_t z, BTContext c) {
    words(kCallbackServiceEvent, s, cb, {a, b, x, y, z}, c,
          [=] { fn<BTServiceEventCallback>(cb)(a, b, x, y, z, ctx(c)); });
}
