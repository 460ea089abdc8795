// The LE attribute service's L2CAP channel requests (publish, unpublish, open, close) and the
// channel manager's reports back to the client.
#include "Server/core/WorkQueue.h"
#include "Server/core/messaging/TavelArgs.h"
#include "Server/core/messaging/TavelLeSession.h"
#include "Server/platform/LogCategories.h"

using platform::tavel::Object;

namespace {

platform::log::Log* channelLog() {
    return logHandle(LogCategory::Tavel);
}

Object uuidObject(const std::array<uint8_t, 16>& id) {
    platform::tavel::UuidBytes u;
    std::copy(id.begin(), id.end(), u.bytes.begin());
    return Object::uuid(u);
}

// The channel options under "kRKMsgArgOptions"; every key optional, each taken as 16 bits.
int readChannelOptions(const Object* options, LeL2capChannelOptions& out) {
    int64_t mtu = 0, mps = 0, credits = 0, delta = 0;
    int result = readMessageArgs(
        options, false,
        {tavelArg("kRKL2CAPChannelInMTU", readInt64, mtu), tavelArg("kRKL2CAPChannelInMPS", readInt64, mps),
         tavelArg("kRKL2CAPChannelInitialCredits", readInt64, credits),
         tavelArg("kRKL2CAPChannelCreditsAckDelta", readInt64, delta)});
    if (result != 0) return result;
    out = {static_cast<uint16_t>(mtu), static_cast<uint16_t>(mps), static_cast<uint16_t>(credits),
           static_cast<uint16_t>(delta)};
    return 0;
}

bool validPsm(int64_t psm) {
    return psm >= 0 && psm <= 0xFFFF;
}

}  // namespace

void TavelLeSession::handlePublishL2CAPChannel(const Object& message) {
    platform::log::logDefault(channelLog(), "Publish L2CAP channel request");
    int64_t psm = 0, encryption = 0;
    const Object* options = nullptr;
    if (readMessageArgs(tavelMessageArgs(message), true,
                        {tavelArg("kRKMsgArgPSM", readInt64, psm),
                         tavelArg("kRKMsgArgRequiresEncryption", readInt64, encryption),
                         tavelArg("kRKMsgArgOptions", readObject, options)}) != 0)
        return;
    LeL2capChannelOptions channelOptions;
    if (readChannelOptions(options, channelOptions) != 0) return;
    // Publishing the low 16 bits of a larger value would open a PSM the client never named.
    if (!validPsm(psm)) {
        platform::log::logError(channelLog(), "Refusing to publish invalid PSM %lld",
                                static_cast<long long>(psm));
        return;
    }
    Session* s = boundSession();
    int clientPid = pid();
    runOnLeQueue([&] {
        leServices().l2cap->publishPsm(s, this, clientPid, static_cast<uint16_t>(psm), encryption != 0,
                                       channelOptions);
    });
}

void TavelLeSession::handleUnpublishL2CAPChannel(const Object& message) {
    platform::log::logDefault(channelLog(), "Unpublish L2CAP channel request");
    int64_t psm = 0;
    if (readMessageArgs(tavelMessageArgs(message), true, {tavelArg("kRKMsgArgPSM", readInt64, psm)}) != 0 ||
        !validPsm(psm))
        return;
    Session* s = boundSession();
    runOnLeQueue([&] { leServices().l2cap->unpublishPsm(s, this, static_cast<uint16_t>(psm)); });
}

void TavelLeSession::handleOpenL2CAPChannel(const Object& message) {
    platform::log::logDefault(channelLog(), "Open L2CAP channel request");
    TavelUuid device{};
    int64_t psm = 0;
    const Object* options = nullptr;
    if (readMessageArgs(
            tavelMessageArgs(message), true,
            {tavelArg("kRKMsgArgDeviceUUID", readUuid, device), tavelArg("kRKMsgArgPSM", readInt64, psm),
             tavelArg("kRKMsgArgOptions", readObject, options)}) != 0)
        return;
    LeL2capChannelOptions channelOptions;
    if (readChannelOptions(options, channelOptions) != 0 || !validPsm(psm)) return;
    Session* s = boundSession();
    int clientPid = pid();
    runOnLeQueue([&] {
        leServices().l2cap->connect(s, this, clientPid, static_cast<uint16_t>(psm), channelOptions, device);
    });
}

void TavelLeSession::handleCloseL2CAPChannel(const Object& message) {
    platform::log::logDefault(channelLog(), "Close L2CAP channel request");
    TavelUuid device{};
    int64_t psm = 0;
    if (readMessageArgs(tavelMessageArgs(message), true,
                        {tavelArg("kRKMsgArgDeviceUUID", readUuid, device),
                         tavelArg("kRKMsgArgPSM", readInt64, psm)}) != 0 ||
        !validPsm(psm))
        return;
    Session* s = boundSession();
    runOnLeQueue([&] { leServices().l2cap->disconnect(s, this, static_cast<uint16_t>(psm), device); });
}

void TavelLeSession::channelConnected(const LeDeviceId& device, int32_t result, uint16_t psm, uint16_t,
                                      int descriptor) {
    platform::log::logDefault(channelLog(), "Channel connected callback : sockets");
    Object d = Object::dictionary();
    d.set("kRKMsgArgDeviceUUID", uuidObject(device));
    d.set("kRKMsgArgResult", Object::int64(result));
    d.set("kRKMsgArgPSM", Object::int64(psm));
    // The message takes the descriptor; without one there is nothing to hand over.
    if (descriptor >= 0) d.set("kRKMsgArgSocket", Object::fileDescriptor(descriptor));
    sendMessage(40, d);
}

void TavelLeSession::corvathChannelConnected(const LeDeviceId& device, int32_t result, uint16_t psm,
                                             uint16_t cid, const std::array<uint8_t, 16>& channel) {
    platform::log::logDefault(channelLog(),
                              "Corvath channel connected callback result = %d, psm = %u, cid = %u, uuid = %s",
                              static_cast<int>(result), static_cast<unsigned>(psm),
                              static_cast<unsigned>(cid), leDeviceIdString(channel).c_str());
    Object d = Object::dictionary();
    d.set("kRKMsgArgDeviceUUID", uuidObject(device));
    d.set("kRKMsgArgResult", Object::int64(result));
    d.set("kRKMsgArgPSM", Object::int64(psm));
    d.set("kRKMsgArgSocket", uuidObject(channel));
    sendMessage(40, d);
}

void TavelLeSession::channelDisconnected(const LeDeviceId& device, int32_t result, uint16_t psm,
                                         uint16_t cid) {
    platform::log::logDefault(channelLog(), "Channel disconnected callback result : %d, psm : %u, cid = %u",
                              static_cast<int>(result), static_cast<unsigned>(psm),
                              static_cast<unsigned>(cid));
    Object d = Object::dictionary();
    d.set("kRKMsgArgDeviceUUID", uuidObject(device));
    d.set("kRKMsgArgResult", Object::int64(result));
    d.set("kRKMsgArgPSM", Object::int64(psm));
    sendMessage(41, d);
}

void TavelLeSession::channelPublished(uint16_t psm, int32_t result) {
    platform::log::logDefault(channelLog(), "Channel published callback result : %d, psm : %u",
                              static_cast<int>(result), static_cast<unsigned>(psm));
    Object d = Object::dictionary();
    d.set("kRKMsgArgPSM", Object::int64(psm));
    d.set("kRKMsgArgResult", Object::int64(result));
    sendMessage(38, d);
}

void TavelLeSession::channelUnpublished(uint16_t psm, int32_t result) {
    platform::log::logDefault(channelLog(), "Channel unpublished callback psm : %u, result : %d",
                              static_cast<unsigned>(psm), static_cast<int>(result));
    Object d = Object::dictionary();
    d.set("kRKMsgArgPSM", Object::int64(psm));
    d.set("kRKMsgArgResult", Object::int64(result));
    sendMessage(39, d);
}
