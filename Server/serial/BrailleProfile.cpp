/*
 * Carries bytes and link events between the Bluetooth stack and the terminals kept by
 * ComPortHandler. Incoming links pass through connectInd and outgoing ones start in connect; both
 * arrive in linkOpened, which opens the terminal before it reports the device connected. Received
 * bytes go from dataReceived to writeToPort, and a hold on the link lasts until terminalDrained
 * releases it. Terminal input leaves through sendToDevice one write at a time: writeDone frees the
 * bytes and lets the terminal be read again.
 */
#include "Server/serial/BrailleProfile.h"

#include <mutex>

#include "Server/core/Locks.h"
#include "Server/core/SystemInfo.h"
#include "Server/managers/Device.h"
#include "Server/managers/DeviceManager.h"
#include "Server/managers/SdpDataElement.h"
#include "Server/managers/StackManager.h"
#include "Server/platform/LogCategories.h"
#include "platform/log/Log.h"
#include "stack/profiles/sdp_dataelem.h"

namespace {

platform::log::Log* brailleLog() {
    return logHandle(LogCategory::Braille);
}

constexpr uint16_t kRfcommUuid = 0x0003;
constexpr uint16_t kAttrProtocolDescriptorList = 0x0004;
constexpr int kConnectResultBase = 20000;
constexpr OI_STATUS kInvalidParameters = 101;

BrailleProfile* braille() {
    return BrailleProfile::instance();
}

const OI_CONNECT_POLICY kPolicy = {{0, BrailleProfile::kSerialPortClass}, 0, 0, 0, {0, 0, 0}, nullptr};

const OI_RFCOMM_SERVER_CALLBACKS kCallbacks = {
    [](OI_RFCOMM_LINK_HANDLE h, OI_STATUS reason) { braille()->linkClosed(h, reason); },
    [](OI_RFCOMM_LINK_HANDLE h, const OI_BYTE* d, OI_UINT16 l) { braille()->dataReceived(h, d, l); },
    nullptr,
    nullptr,
    nullptr,
};

void onConnectInd(const BD_ADDR* a, OI_UINT8, OI_UINT16, OI_RFCOMM_LINK_HANDLE h) {
    braille()->connectInd(a, h);
}
void onLinkOpened(OI_RFCOMM_LINK_HANDLE h, OI_UINT16, OI_STATUS s) {
    braille()->linkOpened(h, s);
}
void onWriteDone(OI_RFCOMM_LINK_HANDLE h, const OI_BYTE*, OI_UINT16, OI_STATUS s) {
    braille()->writeDone(h, s);
}

// The server's record; the channel is filled in at registration.
struct SerialPortRecord {
    // The sequence elements point at these member arrays, so changing rfcomm[1] at registration
    // updates the finished record, while a copy of the object would still refer to the first one's
    // arrays.
    OI_DATAELEM classes[1] = {OI_ELEMENT_UUID16(BrailleProfile::kSerialPortClass)};
    OI_DATAELEM l2cap[1] = {OI_ELEMENT_UUID16(0x0100)};
    OI_DATAELEM rfcomm[2] = {OI_ELEMENT_UUID16(kRfcommUuid), OI_ELEMENT_UINT8(0)};
    OI_DATAELEM protocols[2] = {OI_ELEMENT_SEQ(l2cap, 1), OI_ELEMENT_SEQ(rfcomm, 2)};
    OI_DATAELEM profile[2] = {OI_ELEMENT_UUID16(BrailleProfile::kSerialPortClass), OI_ELEMENT_UINT16(0x0100)};
    OI_DATAELEM profiles[1] = {OI_ELEMENT_SEQ(profile, 2)};
    OI_SDP_ATTRIBUTE attributes[4];
    OI_SDP_SERVICE_RECORD record;
    SerialPortRecord() {
        static const char kName[] = "Braille";
        attributes[0] = {0x0001, OI_ELEMENT_SEQ(classes, 1)};
        attributes[1] = {kAttrProtocolDescriptorList, OI_ELEMENT_SEQ(protocols, 2)};
        attributes[2] = {0x0009, OI_ELEMENT_SEQ(profiles, 1)};
        // The length leaves out the terminating zero: sizeof kName is 8, so the text is 7 bytes.
        attributes[3] = {0x0100, OI_ELEMENT_TEXT(kName, OI_UINT16(sizeof kName - 1))};
        record = {attributes, 4, nullptr, 0};
    }
};
SerialPortRecord serialPortRecord;

std::string described(Device* device) {
    return device ? device->description() : std::string("(null)");
}

}  // namespace

BrailleProfile* BrailleProfile::instance() {
    static std::once_flag once;
    static BrailleProfile* profile = nullptr;
    std::call_once(once, [] { profile = new BrailleProfile(); });
    return profile;
}

// The read size equals the RFCOMM frame size, so one terminal read fits one frame. The terminal
// bound of 15105 bytes is 15 full frames of 1007, and true gives each device its own terminal.
BrailleProfile::BrailleProfile()
    : Profile(kProfileBraille), ComPortHandler(0, true, kFrameSize, kBufferSize) {}

// The server comes first because the record must carry the channel it was given. Off a wrist
// device nothing is registered, yet the result is 0; registered_ stays false, so deregisterProfile
// then does nothing.
int BrailleProfile::registerProfile() {
    if (!SystemInfo::instance()->isWristDevice()) return 0;
    OI_UINT8 channel = 0;
    OI_STATUS s =
        OI_RFCOMM_RegisterServer(onConnectInd, &kCallbacks, kFrameSize, kBufferSize, &channel, &kPolicy);
    if (s != OI_OK) {
        platform::log::logError(brailleLog(), "Failed to register RFCOMM server - result was %d", s);
        return 1;
    }
    serverChannel_ = channel;
    serialPortRecord.rfcomm[1] = OI_ELEMENT_UINT8(channel);
    s = OI_SDPDB_AddServiceRecord(&serialPortRecord.record, &recordHandle_);
    if (s != OI_OK) {
        platform::log::logError(brailleLog(), "Failed to register SDP service record - result was %d", s);
        // The server would be offered without a record nobody can find it by.
        OI_RFCOMM_DeregisterServer(channel);
        serverChannel_ = 0;
        return 1;
    }
    registered_ = true;
    return 0;
}

// The record goes before the server, so it never advertises a channel that has stopped listening.
// The state is cleared whatever the stack answers, so a second call returns 0 at once; only status
// 101 is reported as a failure.
int BrailleProfile::deregisterProfile() {
    if (!registered_) return 0;
    registered_ = false;
    OI_SDPDB_RemoveServiceRecord(recordHandle_);
    recordHandle_ = 0;
    OI_STATUS s = OI_RFCOMM_DeregisterServer(serverChannel_);
    serverChannel_ = 0;
    if (s == kInvalidParameters) {
        platform::log::logError(brailleLog(), "Failed to deregister RFCOMM server - result was %d", s);
        return 1;
    }
    return 0;
}

int BrailleProfile::cleanup() {
    closeAllLater();
    StackLockGuard stack;
    sending_.clear();
    return 0;
}

// Takes the number that follows the RFCOMM UUID in the first two-element sequence of that form. In
// a list like the one in serialPortRecord with channel 5, the one-element L2CAP entry is skipped
// and the next gives 5. hasRecord must not be null, and it can be true while the result is -1.
int BrailleProfile::rfcommChannel(Device* device, bool* hasRecord) {
    std::vector<OI_DATAELEM> list;
    *hasRecord =
        device && device->hasSdpRecords() &&
        device->getSdpAttribute(OI_ELEMENT_UUID16(kSerialPortClass), kAttrProtocolDescriptorList, list);
    int channel = -1;
    for (const OI_DATAELEM& e : list) {
        if (channel != -1 || e.type != OI_DATAELEM_SEQ || e.size != 2 || !e.value.list) continue;
        const OI_DATAELEM* l = e.value.list;
        if (l[0].type == OI_DATAELEM_UUID && l[0].value.uint == kRfcommUuid && l[1].type == OI_DATAELEM_UINT)
            channel = static_cast<int>(l[1].value.uint);
    }
    for (auto& e : list) freeSdpDataElement(&e);
    return channel;
}

// A return of 0 means only that the attempt has started; linkOpened delivers the outcome. The
// handle is stored so that the callbacks can find the device.
int BrailleProfile::connect(Device* device) {
    if (!device) {
        platform::log::logError(brailleLog(), "Cannot connect to NULL device");
        return 1;
    }
    bool hasRecord = false;
    const int channel = rfcommChannel(device, &hasRecord);
    if (!hasRecord) {
        platform::log::logError(brailleLog(), "Braille service not supported by device %{private}s",
                                described(device).c_str());
        return kResultDisconnectedWhileConnecting;
    }
    // RFCOMM server channels run from 1 to 30. The check also catches -1 and keeps the cast to
    // OI_UINT8 below from cutting a larger number.
    if (channel < 1 || channel > 30) {
        platform::log::logError(brailleLog(), "No rfcomm channel found for this profile");
        return kResultDisconnectedWhileConnecting;
    }
    platform::log::logDebug(
        brailleLog(),
        "Initiating outgoing Braille connection request to device %{private}s on rfcomm channel %d",
        described(device).c_str(), channel);
    OI_RFCOMM_LINK_HANDLE handle = 0;
    OI_STATUS s =
        OI_RFCOMM_Connect(onLinkOpened, &kCallbacks, &device->address(), static_cast<OI_UINT8>(channel),
                          kFrameSize, kBufferSize, &handle, &kPolicy);
    if (s != OI_OK) {
        platform::log::logError(brailleLog(),
                                "Braille connection failed - result was %{bluetooth:OI_STATUS}u", s);
        return kResultDisconnectedWhileConnecting;
    }
    setDeviceHandle(device, handle);
    return 0;
}

int BrailleProfile::disconnect(Device* device) {
    OI_STATUS s = device ? OI_RFCOMM_Disconnect(getDeviceHandle(device)) : kInvalidParameters;
    if (s != OI_OK) {
        platform::log::logError(brailleLog(), "Failed to disconnect - result was %{bluetooth:OI_STATUS}u", s);
        return 1;
    }
    return 0;
}

void BrailleProfile::connectInd(const BD_ADDR* address, OI_RFCOMM_LINK_HANDLE handle) {
    Device* device = address ? DeviceManager::instance()->getDevice(*address, true) : nullptr;
    platform::log::logDefault(brailleLog(), "Received incoming connection attempt from device %{private}s",
                              described(device).c_str());
    const bool accept = device && acceptIncomingConnection(device);
    if (!accept) platform::log::logDefault(brailleLog(), "Denying connection attempt");
    OI_STATUS s = OI_RFCOMM_Accept(onLinkOpened, handle, accept ? TRUE : FALSE);
    if (s != OI_OK) {
        platform::log::logError(brailleLog(), "Failed to %s connection attempt - result was %d",
                                accept ? "accept" : "deny", s);
        return;
    }
    if (accept) {
        setDeviceHandle(device, handle);
        setDeviceConnecting(device, true);
    }
}

// Ends incoming and outgoing attempts alike. A handle not yet tied to a device is resolved through
// the remote address. After a failure the handle is cleared before the result is reported.
void BrailleProfile::linkOpened(OI_RFCOMM_LINK_HANDLE handle, OI_STATUS status) {
    BD_ADDR address{};
    Device* device = getDeviceForHandle(handle);
    if (!device) {
        OI_STATUS s = OI_RFCOMM_GetRemoteAddress(handle, &address);
        if (s != OI_OK) {
            platform::log::logError(
                brailleLog(), "Error retrieving BD_ADDR from handle - result was %{bluetooth:OI_STATUS}u", s);
            return;
        }
        device = DeviceManager::instance()->getDevice(address, true);
        if (!device) return;
    }
    if (status != OI_OK) {
        setDeviceHandle(device, 0);
        setDeviceConnected(device, StackManager::resultFromStatus(status, kConnectResultBase));
        return;
    }
    // Opened before the connection is announced, so whoever reacts to it can already ask for the
    // terminal's name.
    if (!openPort(device)) {
        platform::log::logError(brailleLog(),
                                "Failed to open serial port for braille connection to device %{private}s",
                                described(device).c_str());
        // A link without its terminal serves nobody.
        OI_RFCOMM_Disconnect(handle);
        return;
    }
    setDeviceConnected(device, 0);
}

// The write buffer is dropped even when no device matches. The device's handle is zeroed before
// the port closes, so a terminal read still under way fails in sendToDevice and does not write to
// the closed link.
void BrailleProfile::linkClosed(OI_RFCOMM_LINK_HANDLE handle, OI_STATUS reason) {
    sending_.erase(handle);
    Device* device = getDeviceForHandle(handle);
    if (!device) return;
    setDeviceHandle(device, 0);
    setDeviceDisconnected(device, 0, static_cast<int>(reason));
    closePortLater(device);
}

// writeToPort copies the bytes, so data is not needed after the return. The hold is set under the
// stack lock that terminalDrained also takes; otherwise a writer catching up at this moment could
// release the link before it is held, and it would stay held.
void BrailleProfile::dataReceived(OI_RFCOMM_LINK_HANDLE handle, const OI_BYTE* data, OI_UINT16 length) {
    Device* device = getDeviceForHandle(handle);
    if (!device) {
        platform::log::logError(brailleLog(), "Cannot write to NULL device");
        return;
    }
    // A terminal nobody reads holds the device back through its credits.
    if (writeToPort(device, data, length)) OI_RFCOMM_HoldReceive(handle, TRUE);
}

// Called from the port's write queue, so it takes the stack lock itself. A handle of 0 means there
// is no link to release.
void BrailleProfile::terminalDrained(Device* device) {
    StackLockGuard stack;
    if (OI_RFCOMM_LINK_HANDLE handle = getDeviceHandle(device)) OI_RFCOMM_HoldReceive(handle, FALSE);
}

// Each link has one buffer, and assign would overwrite a write still in flight; onReadable
// prevents that by suspending reading until writeDone resumes it. A std::map keeps its elements in
// place, so entries added for other links do not move these bytes.
bool BrailleProfile::sendToDevice(Device* device, const uint8_t* bytes, size_t length) {
    StackLockGuard stack;
    OI_RFCOMM_LINK_HANDLE handle = getDeviceHandle(device);
    std::vector<uint8_t>& out = sending_[handle];
    out.assign(bytes, bytes + length);
    OI_STATUS s = handle
                      ? OI_RFCOMM_Write(onWriteDone, handle, out.data(), static_cast<OI_UINT16>(out.size()))
                      : OI_STATUS_INVALID_PARAMETERS;
    if (s != OI_OK) {
        sending_.erase(handle);
        platform::log::logError(brailleLog(),
                                "Failed to send data to BT device - result was %{bluetooth:OI_STATUS}u", s);
        return false;
    }
    return true;
}

// The buffer is freed before reading resumes, because the next read fills the same entry. After a
// failed write the bytes are lost but reading goes on.
void BrailleProfile::writeDone(OI_RFCOMM_LINK_HANDLE handle, OI_STATUS status) {
    if (status != OI_OK)
        platform::log::logError(brailleLog(), "Invalid write - result was %{bluetooth:OI_STATUS}u", status);
    sending_.erase(handle);
    Device* device = getDeviceForHandle(handle);
    if (!device) {
        platform::log::logError(brailleLog(), "Cannot read from NULL device");
        return;
    }
    resumeReading(device);
}
