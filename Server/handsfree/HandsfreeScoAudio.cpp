// The gateway's voice audio: the hands-free audio device of each link, codec and route
// choice, the eSCO parameter sets, opening and accepting the audio connection, the SCO data
// in both directions and the virtual call for audio that is not a call.

#include <cmath>
#include <cstring>
#include <memory>

#include "Server/core/Signpost.h"
#include "Server/handsfree/HandsfreeAGProfile.h"
#include "Server/audio/EarbudState.h"
#include "Server/handsfree/EyesFreeTable.h"
#include "Server/handsfree/HandsfreeCommon.h"
#include "Server/le/LeConnectionManager.h"
#include "Server/managers/Device.h"
#include "Server/managers/DeviceAddress.h"
#include "Server/managers/StackManager.h"
#include "Server/platform/Chipset.h"
#include "Server/platform/LogCategories.h"
#include "platform/log/Log.h"
#include "stack/classic/devmgr.h"
#include "stack/hci/hci_api.h"
#include "stack/hci/hci_flow.h"

namespace {

using handsfree::hfLog;
using handsfree::describe;

// With no chipset instance the answer is false. The answer picks the path of an outgoing
// connection: when true, enableSco first asks the flow control for SCO buffers and
// connectAudioWithRetry waits for a free ACL slot; when false, neither step happens and the link
// is connected at once.
bool reservedVoiceBuffer() {
    Chipset* c = Chipset::instance();
    return c && c->hasReservedVoiceBuffer();
}

// The device manager keeps pointers to these: one copy per codec for the whole process.
struct ScoParameterStore {
    OI_DEVMGR_ESCO_PARAM_NODE aacOutgoing{nullptr, {8000, 8000, 28, 0x0063, 2, 0x02C0}};
    OI_DEVMGR_ESCO_PARAMS aacAccept{8000, 8000, 28, 0x0063, 2, 0x02C0};
    OI_DEVMGR_ESCO_PARAM_NODE msbcOutgoing2{nullptr, {8000, 8000, 8, 0x0063, 2, 0x03C8}};
    // This is the head of a two-entry list: the node holds the address of its neighbour in the
    // same object. A copy of the store would still link to the original's node, so the store is
    // handed out by reference and not copied.
    OI_DEVMGR_ESCO_PARAM_NODE msbcOutgoing1{&msbcOutgoing2, {8000, 8000, 12, 0x0063, 2, 0x0380}};
    // The 0xFFFF and 0xFF here, and in cvsdAccept, are the values applyScoParameters writes back
    // for a route other than HCI. It rewrites both fields whenever it applies one of these two
    // sets, so they hold the last applied route's values and not necessarily these.
    OI_DEVMGR_ESCO_PARAMS msbcAccept{8000, 8000, 0xFFFF, 0, 0xFF, 0x003F};
    OI_DEVMGR_ESCO_PARAM_NODE cvsdOutgoing{nullptr, {8000, 8000, 26, 0, 2, 0x02BE}};
    OI_DEVMGR_ESCO_PARAMS cvsdAccept{8000, 8000, 0xFFFF, 0, 0xFF, 0x003F};
};

// Allocated on first use and not deleted, so pointers handed to the device manager stay valid even
// while static objects are destroyed at process exit. The function-local static also makes the
// first call thread-safe.
ScoParameterStore& scoStore() {
    static ScoParameterStore* store = new ScoParameterStore();
    return *store;
}

// Carries a closure from a stack callback to the telephony queue. The closure must own what it
// uses, because it runs after the callback has returned and its arguments may be gone.
class ScoBlockTask : public Task {
  public:
    explicit ScoBlockTask(std::function<void()> work) : work_(std::move(work)) {}
    void run() override { work_(); }

  private:
    std::function<void()> work_;
};

// The delayed outgoing audio connection of a link, with its retry count.
class ScoConnectDelayTask : public DelayedTask {
  public:
    // Carries the handle and not a HandsfreeDeviceState pointer: the link may go away during the
    // delay, and connectAudio then finds no state for the handle and stops, where a kept pointer
    // would dangle.
    ScoConnectDelayTask(uint64_t delayMs, uint16_t handle, int retry)
        : DelayedTask(delayMs), handle_(handle), retry_(retry) {}
    void run() override { HandsfreeAGProfile::instance()->connectAudioWithRetry(handle_, retry_); }

  private:
    uint16_t handle_;
    int retry_;
};

// ---- the SCO data application: on the stack thread, each posts to the telephony queue ----

uint16_t handleOf(OI_HCI_CONNECTION* sco) { return sco ? OI_HandsfreeAG_GetHandleFromScoLink(sco) : 0; }

void scoBufferOverflow() {
    telephonyQueue().post(new ScoBlockTask([] { platform::log::logDefault(hfLog(), "ScoDataBufferOverflowCB"); }));
}

// The handle is resolved here, while the stack is still passing a live link, and the queue gets
// just the number. If the link is gone by the time the task runs, scoDataReceived finds no state
// and drops the bytes. A null data pointer gives an empty vector whatever the length says.
void scoDataCallback(OI_HCI_CONNECTION* sco, OI_UINT8 packetStatus, const OI_BYTE* data, OI_UINT16 length, void*) {
    const uint16_t handle = handleOf(sco);
    // The one copy: the stack's buffer is gone once this returns.
    std::vector<uint8_t> bytes(data, data + (data ? length : 0));
    // The vector is moved into the closure, so the audio bytes aren't copied a second time on the
    // stack thread.
    telephonyQueue().post(new ScoBlockTask([handle, packetStatus, bytes = std::move(bytes)] {
        HandsfreeAGProfile::instance()->scoDataReceived(handle, packetStatus, bytes);
    }));
}

void scoTransportReady() {
    telephonyQueue().post(new ScoBlockTask([] { platform::log::logDebug(hfLog(), "ScoTransportReadyCB"); }));
}

void scoPacketsSent(OI_HCI_CONNECTION*, OI_UINT16 count) {
    telephonyQueue().post(new ScoBlockTask([count] {
        platform::log::logDebug(hfLog(), "ScoTxPacketCompletedCB: numCompletedPackets %d", count);
    }));
}

// Besides the handle, the raw link pointer travels to the queue, since eScoConnected has to keep
// it for the sender. The pointer may be stale later, which is why writeScoPacket asks the stack
// about it before each write.
void scoParametersCallback(OI_STATUS status, OI_HCI_CONNECTION* sco, OI_UINT8 txInterval, OI_UINT8 retransmissionWindow,
                           OI_UINT16 rxPacketLength, OI_UINT16 txPacketLength, OI_UINT8 airMode, void*) {
    const uint16_t handle = handleOf(sco);
    telephonyQueue().post(new ScoBlockTask([=] {
        HandsfreeAGProfile::instance()->eScoConnected(status, handle, sco, txInterval, retransmissionWindow,
                                                      rxPacketLength, txPacketLength, airMode);
    }));
}

// The entries are matched by position, so their order must follow the struct. The same table is
// registered for each link, and the data and parameter callbacks ignore the context argument: they
// find their link from the connection they are given.
const OI_DEVMGR_SCO_APP_CALLBACKS kScoAppCallbacks = {scoBufferOverflow, scoDataCallback, scoTransportReady,
                                                      scoPacketsSent, scoParametersCallback};

// The address is copied out because the connection object belongs to the stack and can't be relied
// on once the task runs. Without a connection the address stays zeroed and goes through the same
// lookup.
void localClockRead(OI_STATUS status, OI_HCI_CONNECTION* acl, OI_UINT32 clock, OI_UINT16) {
    // The profile lock comes before the stack lock: the link is looked up on the queue.
    BD_ADDR address{};
    if (acl) address = acl->acl.bdAddr;
    telephonyQueue().post(new ScoBlockTask([status, address, clock] {
        HandsfreeAGProfile* p = HandsfreeAGProfile::instance();
        p->setLocalClock(status, p->getHandleForAddress(address), clock);
    }));
}

}  // namespace

// A codec other than AAC-ELD or mSBC falls through to the CVSD sets. The pointers lead into the
// process-wide store and not to a copy, so a change made through them is seen by whichever link
// uses the same codec next.
HandsfreeScoParameterSets HandsfreeAGProfile::scoParameterSets(uint32_t codec) {
    ScoParameterStore& s = scoStore();
    if (codec == HFPSendThread::kCodecAACELD) return {&s.aacOutgoing, &s.aacAccept};
    if (codec == HFPSendThread::kCodecMSBC) return {&s.msbcOutgoing1, &s.msbcAccept};
    return {&s.cvsdOutgoing, &s.cvsdAccept};
}

// Callers such as streamWillStart already hold lock_ when it is taken again here, so the lock has
// to be recursive. The state returned is owned by deviceStates_: use it while lock_ is held and
// don't keep it. Null means the plug-in named a device that no current link has.
HandsfreeDeviceState* HandsfreeAGProfile::getDeviceStateForAudioDevice(HFPAudioDeviceInterface* device) {
    MutexGuard g(lock_);
    if (!device) return nullptr;
    for (auto& [h, s] : deviceStates_)
        if (s->audioContext && s->audioContext->deviceFor(h) == device) return s.get();
    return nullptr;
}

// ---- the audio device ------------------------------------------------------------------------

int32_t HandsfreeAGProfile::deviceCategory(Device* device) {
    // A null device becomes type 0 and ends as unknown, so callers may pass one.
    // connectForVoiceCommand then treats the unit as not being a car kit.
    const uint32_t type = device ? device->getDeviceType() : 0;
    switch (type) {
        case 16:  // headset
        case 18:  // microphone
        case 20:  // headphones
            platform::log::logDefault(hfLog(), "Device type is headset");
            return kCategoryHeadset;
        case 17:  // hands-free
        case 22:  // car stereo
            platform::log::logDefault(hfLog(), "Device type is carkit");
            return kCategoryCarKit;
        case 19:  // speaker
        case 21:  // portable audio
        case 23:  // hi-fi stereo
            platform::log::logDefault(hfLog(), "Device type is speaker");
            return kCategorySpeaker;
        default: platform::log::logDefault(hfLog(), "Device type is unknown"); return kCategoryUnknown;
    }
}

// The steps run from weakest to strongest: the built-in default, the device's own value when it
// isn't 0, zero for a unit with feature 12, and last the upper limit. Without a device the default
// is returned as it is, with no limit applied.
int HandsfreeAGProfile::getDefaultScoDelay(Device* device) {
    int delay = kDefaultScoDelayMs;
    if (device) {
        DeviceDefaults defaults;
        if (device->getDeviceDefaults(defaults) && defaults.extraDelayBeep != 0) {
            delay = defaults.extraDelayBeep;
            platform::log::logDefault(hfLog(), "Modified default sco delay to: %d", delay);
        }
        // Tested after the device's own value so that it wins: a unit with an extraDelayBeep of
        // 200 and feature 12 still gets 0.
        if (device->supportsZelkoFeature(12)) delay = 0;
        if (delay > kMaxScoDelayMs) {
            platform::log::logDefault(hfLog(), "Sco delay is too large %d, set max delay to %dms", delay,
                                      kMaxScoDelayMs);
            delay = kMaxScoDelayMs;
        }
    }
    platform::log::logDefault(hfLog(), "GetDefaultScoDelay: %d", delay);
    return delay;
}

// Needs state->handle and the wbs, uwbs and speakerGain fields filled in beforehand, as they are
// copied into the audio device here. If no audio device can be made, the context and codec stay
// set but no entry is added, so deviceFor has nothing new to find and createSendThread will not
// make a sender for it.
void HandsfreeAGProfile::createAudioDevice(Device* device, HandsfreeDeviceState* state) {
    MutexGuard g(lock_);
    if (!device || !state) return;
    // An existing context is kept, as the send thread and other devices may hang on it; the new
    // device joins its list under this link's handle.
    if (!state->audioContext) state->audioContext = std::make_shared<HandsfreeAudioContext>();
    state->codec = state->uwbs ? HFPSendThread::kCodecAACELD
                               : (state->wbs ? HFPSendThread::kCodecMSBC : HFPSendThread::kCodecCVSD);
    HFPAudioDeviceInterface* audio = HFPAudioDevice::create(this);
    if (!audio) return;
    platform::log::logDefault(hfLog(), "Creating HFPAudioDevice for device %{private}s", describe(device).c_str());
    DeviceDefaults defaults;
    const bool haveDefaults = device->getDeviceDefaults(defaults);
    audio->setName(device->getName());
    audio->setDeviceUID(bdAddrToString(device->address()));
    audio->setLatency(getDefaultScoDelay(device));
    audio->setCategory(deviceCategory(device));
    const int32_t eq = haveDefaults ? defaults.eqSettingID : 0;
    if (eq != 0) platform::log::logDefault(hfLog(), "DSPTuning: %d", eq);
    audio->setEQSettingID(eq);
    audio->setNBSSupport(true);
    audio->setWBSSupport(state->wbs);
    audio->setUWBSSupport(state->uwbs);
    // The plug-in has always read this property as the unit's AT+NREC=0 (EC/NR disabled);
    // it is passed as it stands.
    audio->setECNRIsEnabled(state->ecnrDisabled);
    audio->setNRLevel(haveDefaults ? defaults.nrLevel : 0);
    // The plug-in's scalar is 0-1: the unit's gain 0-15 is scaled.
    const uint8_t gain = state->speakerGain ? state->speakerGain : HandsfreeDeviceState::kDefaultSpeakerGain;
    // A stored gain of 0 counts as not yet set and is replaced by the default. With a scale of 15,
    // for instance, gain 9 becomes 0.6. volumeDidUpdate does the reverse with the same constant,
    // so the two must be changed together.
    audio->setVolumeScalar(static_cast<float>(gain) / kGainScale);
    audio->setVolumeIsAbsolute(state->remoteVolumeControl);
    audio->setAllowSCOForTBT(device->getAllowScoForTBT());
    audio->setDSPOffload(device->supportsZelkoFeature(5));
    const bool zelkoAudio = device->supportsZelkoFeature(12);
    audio->setIsZelkoAudioDevice(zelkoAudio);
    const bool inEar = earbudSupportsInEarDetection(device);
    audio->setInEarDetection(inEar);
    if (inEar) {
        applyEarbudInEarStatus(audio, device);
        applyEarbudInEarEnabled(audio, device);
    }
    if (zelkoAudio) audio->setRemoteStreamState(earbudRemoteStreamState(device));
    // Published after the setters, so the device goes out with its properties complete. The
    // plug-in may call back at once; a callback on another thread waits on lock_ until the entry
    // below is in the list, and getDeviceStateForAudioDevice can then find it.
    audio->publish();
    state->audioContext->audioDevices.push_back({audio, state->handle});
}

// ---- the delegate ----------------------------------------------------------------------------

void HandsfreeAGProfile::streamWillStart(HFPAudioDeviceInterface* device) {
    // The stream and the SCO link may come up in either order. Here the sender is made, but
    // startSendThread launches it only if it already has a SCO handle; if not, eScoConnected
    // finishes the job when the link arrives. Setting streamStarted also opens the way for
    // received audio, which scoDataReceived drops until then.
    MutexGuard g(lock_);
    platform::log::logDefault(hfLog(), "Stream will start!");
    HandsfreeDeviceState* state = getDeviceStateForAudioDevice(device);
    if (!state) {
        platform::log::logError(hfLog(), "Invalid audio-device from HAL plugin");
        return;
    }
    state->streamStarted = true;
    createSendThread(state);
    startSendThread(state->audioContext.get());
}

void HandsfreeAGProfile::ioDataAvailable(HFPAudioDeviceInterface* device) {
    MutexGuard g(lock_);
    HandsfreeDeviceState* state = getDeviceStateForAudioDevice(device);
    if (!state) {
        platform::log::logError(hfLog(), "Invalid audio-device from HAL plugin");
        return;
    }
    if (!state->audioContext) {
        platform::log::logError(hfLog(), "Invalid handsfree context");
        return;
    }
    // No sender is a normal case, for example between streamDidStop and the next start, and the
    // notification is then ignored.
    if (HFPSendThread* sender = state->audioContext->sendThread) sender->dataAvailable();
}

void HandsfreeAGProfile::streamDidStop(HFPAudioDeviceInterface* device) {
    MutexGuard g(lock_);
    platform::log::logDefault(hfLog(), "Stream did stop!");
    HandsfreeDeviceState* state = getDeviceStateForAudioDevice(device);
    if (!state) return;
    // The sender sees it is no longer the context's and ends by itself.
    if (state->audioContext) state->audioContext->dropSendThread();
    // From here scoDataReceived discards incoming audio. The SCO link itself is left open; closing
    // it is the work of streamReset or of a route change with reason 0.
    state->streamStarted = false;
}

void HandsfreeAGProfile::streamReset(HFPAudioDeviceInterface* device) {
    MutexGuard g(lock_);
    platform::log::logDefault(hfLog(), "Stream reset, closing SCO if it wasn't closed");
    HandsfreeDeviceState* state = getDeviceStateForAudioDevice(device);
    // Tests for anything but kAudioNone and not for kAudioConnected, so a connection that is still
    // being requested is closed as well.
    if (state && state->device && state->audioState != HandsfreeDeviceState::kAudioNone) closeAudio(state, false);
}

void HandsfreeAGProfile::volumeDidUpdate(HFPAudioDeviceInterface* device, float volume) {
    MutexGuard g(lock_);
    HandsfreeDeviceState* state = getDeviceStateForAudioDevice(device);
    if (!state) {
        platform::log::logError(hfLog(), "Invalid device state to change volume");
        return;
    }
    // The plug-in's scalar is outside input: anything outside 0-1 is held to it.
    const float v = std::isnan(volume) ? 0.0f : std::fmin(std::fmax(volume, 0.0f), 1.0f);
    // The range check has to come before this cast, since converting an out-of-range float to
    // uint8_t is undefined. The cast cuts off the fraction: with a scale of 15, a volume of 0.5
    // gives 7.5 and so gain 7.
    const auto gain = static_cast<uint8_t>(v * kGainScale);
    platform::log::logDefault(hfLog(), "Volume did update to %d", gain);
    {
        StackLockGuard stack;
        OI_HandsfreeAG_SetSpeakerVolume(state->handle, gain);
    }
    state->speakerGain = gain;
}

void HandsfreeAGProfile::setAllowScoForTBT(HFPAudioDeviceInterface* device, bool allow) {
    MutexGuard g(lock_);
    HandsfreeDeviceState* state = getDeviceStateForAudioDevice(device);
    if (!state || !state->device) return;
    platform::log::logDefault(hfLog(), "Setting allowScoForTBT to %d for device %{private}s", allow ? 1 : 0,
                              describe(state->device).c_str());
    // Kept on the Device and not on the audio device, because createAudioDevice reads it back from
    // there when it sets up a new one.
    state->device->setAllowScoForTBT(allow);
}

// Three outcomes: reason 0 closes the audio if there is any, a change during a running SCO setup
// is stored for later, and anything else goes on to enableSco. The closing case comes first, so it
// is not held up by a setup in progress.
void HandsfreeAGProfile::scoRouteChange(HFPAudioDeviceInterface* device, uint32_t dataSource, uint32_t reason,
                                        uint32_t sampleRate) {
    MutexGuard g(lock_);
    HandsfreeDeviceState* state = getDeviceStateForAudioDevice(device);
    if (!state || !state->device) return;
    if (reason == 0) {
        platform::log::logDefault(hfLog(), "Sco route is disabled for device %{private}s",
                                  describe(state->device).c_str());
        if (state->audioState != HandsfreeDeviceState::kAudioNone)
            closeAudio(state, false);
        else
            platform::log::logDefault(hfLog(), "already disconnected no need disconnect audio");
        return;
    }
    bool pending = false;
    {
        // The stack is asked in a block of its own, so its lock is released before the route is
        // changed. Throughout this code lock_ is taken first and the stack lock second, and for
        // short stretches.
        StackLockGuard stack;
        pending = OI_DEVMGR_ScoSetupInProgress(&state->address);
    }
    if (pending) {
        platform::log::logDefault(hfLog(),
                                  "We cannot change route to %{public}s now as sco connection change is pending, will "
                                  "retry when disconnect stack event fires",
                                  state->device->getName().c_str());
        // The whole request is kept under the link's handle, not under the audio device pointer,
        // so that it can be repeated with the same source, reason and rate.
        setPendingScoRouteChange(dataSource, reason, sampleRate, state->handle);
        return;
    }
    enableSco(device, dataSource, reason, sampleRate);
}

void HandsfreeAGProfile::enableSco(HFPAudioDeviceInterface* device, uint32_t dataSource, uint32_t reason,
                                   uint32_t sampleRate) {
    MutexGuard g(lock_);
    HandsfreeDeviceState* state = getDeviceStateForAudioDevice(device);
    {
        StackLockGuard stack;
        // Asked for before any connection is started, because connectAudioWithRetry later waits
        // for the slot this should free. It happens even when no state was found for the device.
        if (reservedVoiceBuffer()) {
            platform::log::logDefault(hfLog(), "Reserve Voice Buf");
            OI_HCIFlow_SetNeedScoBuffers();
        }
    }
    if (!state) return;
    // The codec must be chosen before the data source. selectScoDataSource may override it with
    // CVSD and then registers the eSCO parameters for whatever codec is set; in the other order
    // the link would be given the parameters of the previous codec.
    selectScoCodec(state, sampleRate);
    selectScoDataSource(state, dataSource);
    switch (reason) {
        case HFPAudioDevice::kReasonAudioIO:
            platform::log::logDefault(hfLog(), "Sco route reason is kBluetoothAudioDeviceSCOEnableReasonAudioIO");
            connectForAudioIO(state);
            return;
        case HFPAudioDevice::kReasonVoiceCommand:
            platform::log::logDefault(hfLog(),
                                      "Sco route reason is kBluetoothAudioDeviceSCOEnableReasonVoiceCommand");
            connectForVoiceCommand(state->device, state);
            return;
        case HFPAudioDevice::kReasonCall:
            platform::log::logDefault(hfLog(), "Sco route reason is kBluetoothAudioDeviceSCOEnableReasonCall");
            connectForCall(state->device, state);
            return;
        // With an unknown reason the codec, route and parameters chosen above stay in place, but
        // no connection is opened.
        default: return;
    }
}

// ---- codec, route and parameters -------------------------------------------------------------

void HandsfreeAGProfile::selectScoCodec(HandsfreeDeviceState* state, uint32_t sampleRate) {
    MutexGuard g(lock_);
    const char* name = "";
    if (sampleRate == 24000 && state->uwbs) {
        name = "AAC-ELD";
        state->codec = HFPSendThread::kCodecAACELD;
    } else if (sampleRate == 16000 && state->wbs) {
        name = "mSBC";
        state->codec = HFPSendThread::kCodecMSBC;
    } else if (sampleRate == 8000) {
        name = "CVSD";
        state->codec = HFPSendThread::kCodecCVSD;
    } else {
        platform::log::logError(hfLog(), "Unknown sample rate selected for SCO");
    }
    platform::log::logDefault(hfLog(), "Setting SCO audio codec to %{public}s at sample rate of %d for device %{private}s",
                              name, static_cast<int>(sampleRate), describe(state->device).c_str());
}

// Two numbers come out of the source: route is what the controller is told, routeType is what the
// state remembers. They differ: I2S at 8 kHz is route 3 and type 3, while baseband PCM is route 1
// but also type 3. Type 2 is the one applyScoParameters looks for, and HCI alone gives it.
void HandsfreeAGProfile::selectScoDataSource(HandsfreeDeviceState* state, uint32_t dataSource) {
    MutexGuard g(lock_);
    const char* line = nullptr;
    int route = 0;
    uint32_t routeType = 0;
    switch (dataSource) {
        case HFPAudioDevice::kDataSourceBasebandPCM:
            line = "Sco data source selected for baseband to PCM for device %{private}s";
            route = 1;
            routeType = 3;
            break;
        case HFPAudioDevice::kDataSourceHCI:
            line = "Sco data source selected for HCI for device %{private}s";
            route = 2;
            routeType = 2;
            break;
        case HFPAudioDevice::kDataSourceI2S8k:
            line = "Sco data source selected for AP I2S 8kHz for device %{private}s";
            route = 3;
            routeType = 3;
            break;
        case HFPAudioDevice::kDataSourceI2S16k:
            line = "Sco data source selected for AP I2S 16kHz for device %{private}s";
            route = 4;
            routeType = 4;
            break;
        default:
            platform::log::logError(hfLog(), "Unknown SCO data source selected for device %{private}s",
                                    describe(state->device).c_str());
            platform::log::logError(hfLog(),
                                    "Sco route and audio channel not set because an unknown datasource of %d selected "
                                    "for device %{private}s",
                                    static_cast<int>(dataSource), describe(state->device).c_str());
            // Returns before the controller or the device manager is touched, so the former route
            // and parameters stay in force.
            return;
    }
    platform::log::logDefault(hfLog(), line, describe(state->device).c_str());
    if (dataSource == HFPAudioDevice::kDataSourceBasebandPCM && state->codec != HFPSendThread::kCodecCVSD) {
        platform::log::logDefault(hfLog(), "The PCM route forces CVSD");
    }
    // Must precede applyScoParameters below. With a rate of 16000 on a wbs unit, selectScoCodec
    // has just set mSBC; on the PCM route it turns to CVSD here, and the CVSD sets are the ones
    // registered.
    if (dataSource == HFPAudioDevice::kDataSourceBasebandPCM) state->codec = HFPSendThread::kCodecCVSD;
    // A route the controller refused is not the link's: its voice stays where it was.
    Chipset* chipset = Chipset::instance();
    // Without a chipset the result counts as 0 and the route type is recorded. After a refusal the
    // parameters are still applied, but with the route type that was in force before.
    if (const int r = chipset ? chipset->setScoRoute(route, state->address) : 0; r != 0)
        platform::log::logError(hfLog(), "Sco route %d refused with result %d for device %{private}s", route, r,
                                describe(state->device).c_str());
    else
        state->scoRouteType = routeType;
    applyScoParameters(state->device, state->codec, state);
}

void HandsfreeAGProfile::applyScoParameters(Device* device, uint32_t codec, HandsfreeDeviceState* state) {
    MutexGuard g(lock_);
    HandsfreeScoParameterSets sets = scoParameterSets(codec);
    if (codec != HFPSendThread::kCodecAACELD) {
        // Voice over HCI has to arrive in time for the host: bounded latency, one retransmission.
        const bool hci = state->scoRouteType == 2;
        // Both cases are written out because the set is shared and still holds what the last call
        // left in it. mSBC over HCI gets 28 and 1; a later link on the PCM route must get 0xFFFF
        // and 0xFF back. The AAC-ELD set is fixed and isn't touched.
        sets.accept->maxLatency = hci ? 28 : 0xFFFF;
        sets.accept->retransmissionEffort = hci ? 1 : 0xFF;
    }
    // Remembers the codec the link's parameters were made for. scoDataReceived goes by this and
    // not by state->codec, which selectScoCodec may already have changed for the next connection.
    state->registeredCodec = codec;
    const BD_ADDR& address = device ? device->address() : state->address;
    StackLockGuard stack;
    // Route changes run through here again and again for the same link, so "already registered" is
    // an expected answer and not an error.
    OI_STATUS s = OI_DEVMGR_RegisterScoApp(&kScoAppCallbacks, &address, state);
    if (s != OI_OK && s != OI_DEVMGR_SCO_ALREADY_REGISTERED)
        platform::log::logError(hfLog(), "Failed register eSCO Data App");
    // If the stack refuses the sets, the link's own parameters are removed, so that it falls back
    // to the stack's defaults and doesn't keep those of an earlier codec. The stack lock is held
    // from the registration to this point, so other users of the lock can't come in between.
    s = OI_DEVMGR_SetScoParams(sets.outgoing, sets.accept, &address);
    if (s != OI_OK) {
        platform::log::logError(hfLog(), "OI_DEVMGR_SetScoParams failed: %{bluetooth:OI_STATUS}u -- failing back to sco defaults",
                                s);
        s = OI_DEVMGR_UnsetScoParams(&address);
        if (s != OI_OK) platform::log::logError(hfLog(), "OI_DEVMGR_UnsetScoParams failed: %{bluetooth:OI_STATUS}u", s);
    }
}

// ---- opening the audio connection ------------------------------------------------------------

void HandsfreeAGProfile::connectForCall(Device* device, HandsfreeDeviceState* state) {
    MutexGuard g(lock_);
    int delay = 0;
    DeviceDefaults defaults;
    if (device && device->getDeviceDefaults(defaults) && defaults.flag(5)) {
        StackLockGuard stack;
        // A link in sniff mode, Bluetooth's low-power state, needs time to become active again.
        // For units with this flag the exit is started here and the audio connection is put off by
        // kExitSniffDelayMs; audio that is already connected needs no such wait.
        OI_DEVMGR_ExitSniffMode(&device->address());
        delay = kExitSniffDelayMs;
    }
    initiateAudioConnection(state, state->audioState == HandsfreeDeviceState::kAudioConnected ? 0 : delay, 0,
                            state->codec);
}

void HandsfreeAGProfile::connectForAudioIO(HandsfreeDeviceState* state) {
    MutexGuard g(lock_);
    platform::log::logDefault(hfLog(), "Making sco connection for playing %{public}s",
                              state->voiceRecognitionActive ? "voice-command" : "ringtones");
    // The virtual call gives the unit a call to attach the audio to when there is no real one.
    // setUpVirtualCall has refusals of its own, so with a call already present nothing is added
    // and the audio is still connected below.
    if (!callState_.isCallSetup(1) && !callState_.voiceSessionActive) setUpVirtualCall();
    initiateAudioConnection(state, 0, 0, state->codec);
}

void HandsfreeAGProfile::connectForVoiceCommand(Device* device, HandsfreeDeviceState* state) {
    MutexGuard g(lock_);
    // A car kit that registered for eyes-free mode runs the unit's own voice recognition.
    EyesFreeTable* eyesFree = EyesFreeTable::existing();
    const bool listed = eyesFree && eyesFree->contains(device);
    const bool carKit = deviceCategory(device) == kCategoryCarKit;
    // Two cases lead to a virtual call: a unit without voice recognition, and a car kit that is
    // neither in the table nor started the recognition itself. A headset with voice recognition
    // takes the other branch, as does a car kit once it is in the table. Without a table no device
    // counts as listed.
    if ((carKit && !listed && !state->voiceRecognitionStartedByUnit) || !state->voiceRecognition) {
        setUpVirtualCall();
    } else {
        platform::log::logDefault(hfLog(), "Starting voice command session for device %{private}s",
                                  describe(device).c_str());
        // The unit is told once per session; a repeated route request for a running session goes
        // straight on to the audio connection.
        if (!state->voiceRecognitionActive) {
            StackLockGuard stack;
            OI_HandsfreeAG_SetVoiceRecognition(state->handle, TRUE);
            state->voiceRecognitionActive = true;
        }
    }
    Signpost::instance()->traceEvent3to6(static_cast<uint64_t>(SignpostEvent::VoiceCommandStart));
    initiateAudioConnection(state, 0, 0, state->codec);
}

void HandsfreeAGProfile::initiateAudioConnection(HandsfreeDeviceState* state, int delayMs, int retry, uint32_t codec) {
    MutexGuard g(lock_);
    OI_UINT32 features = 0;
    {
        StackLockGuard stack;
        features = OI_HandsfreeAG_GetRemoteFeatures(state->handle);
    }
    platform::log::logDefault(hfLog(), "Initiating SCO connection with delay of %d milliseconds, codec %d, lastCodec %d",
                              delayMs, static_cast<int>(codec), static_cast<int>(state->lastCodec));
    // Codec negotiation comes first when the unit supports it and audio isn't up yet, or when it
    // is up with a different known codec. Audio already connected with the same codec, or with
    // lastCodec still 0, takes the plain path below. The delay and retry arguments count on the
    // plain path alone.
    const bool negotiates = (features & OI_HF_FEATURE_CODEC_NEGOTIATION) != 0;
    if (negotiates && (state->audioState != HandsfreeDeviceState::kAudioConnected ||
                       (state->lastCodec != 0 && codec != state->lastCodec))) {
        OI_STATUS s;
        {
            StackLockGuard stack;
            s = OI_HandsfreeAG_SendCodecSelection(state->handle, static_cast<OI_UINT8>(codec));
        }
        if (s != OI_OK)
            platform::log::logError(hfLog(), "Failed to send codec selection command with error %{bluetooth:OI_STATUS}u", s);
        if (state->lastCodec != codec) state->lastCodec = codec;
        // The connection follows the unit's confirmation.
        return;
    }
    platform::log::logDefault(hfLog(), "Delaying SCO connection by %d milliseconds", delayMs);
    // Even a delay of 0 goes through the queue, so the connection isn't opened inside the caller's
    // own call. The first attempt normally starts with retry 0.
    telephonyQueue().post(new ScoConnectDelayTask(static_cast<uint64_t>(delayMs), state->handle, retry));
}

void HandsfreeAGProfile::connectAudioWithRetry(uint16_t handle, int retry) {
    MutexGuard g(lock_);
    if (!reservedVoiceBuffer()) {
        connectAudio(handle);
        return;
    }
    // Tested before the slot, so it ends the chain of delayed tasks. With a limit of 3, for
    // example, the slot is looked at for retries 0, 1 and 2, and the task with retry 3 gives up
    // without looking.
    if (retry >= kMaxAudioRetries) {
        // Dropped, but not silently: the plug-in hears SCO is off.
        platform::log::logError(hfLog(), "No ACL slot for the audio connection of handle %d after %d retries: giving up",
                                handle, retry);
        if (HandsfreeDeviceState* state = getDeviceStateForHandle(handle))
            if (state->audioContext)
                if (HFPAudioDeviceInterface* audio = state->audioContext->deviceFor(handle))
                    audio->setScoIsEnabled(false);
        return;
    }
    StackLockGuard stack;
    if (OI_HCIFlow_AclSlotAvailable()) {
        // Released by hand because connectAudio takes the stack lock itself for short stretches
        // and also calls closeAudio and the plug-in, which should not run under a lock held from
        // here. The waiting path below releases it too before posting.
        stack.unlock();
        connectAudio(handle);
        return;
    }
    stack.unlock();
    platform::log::logDefault(hfLog(), "Delaying SCO connection by %d milliseconds", kAudioRetryDelayMs);
    telephonyQueue().post(new ScoConnectDelayTask(kAudioRetryDelayMs, handle, retry + 1));
}

// Serves both directions: a connection the unit has asked for is accepted, otherwise one is
// opened. True means the request was passed on or audio is already up, not that audio is flowing;
// the link's parameters arrive later through eScoConnected.
bool HandsfreeAGProfile::connectAudio(uint16_t handle) {
    MutexGuard g(lock_);
    HandsfreeDeviceState* state = getDeviceStateForHandle(handle);
    if (!state) {
        platform::log::logError(hfLog(), "Can't find device state for handsfree handle %d", handle);
        return false;
    }
    if (state->audioState == HandsfreeDeviceState::kAudioRequested) {
        platform::log::logDefault(hfLog(), "Accepting incoming audio connection from device %{private}s",
                                  describe(state->device).c_str());
        OI_STATUS s;
        {
            StackLockGuard stack;
            s = OI_HandsfreeAG_RespondToAudioRequest(handle, TRUE);
            if (s == OI_OK) OI_HCI_ReadClock(localClockRead, &state->address, 0);
        }
        // The request is answered either way, so it is cleared before the result is looked at. If
        // it stayed at kAudioRequested, the next call would try to answer it again and not open a
        // connection.
        state->audioState = HandsfreeDeviceState::kAudioNone;
        if (s == OI_OK) return true;
        platform::log::logError(hfLog(), "Failed to accept audio with result %{bluetooth:OI_STATUS}u", s);
        closeAudio(state, false);
        return false;
    }
    platform::log::logDefault(hfLog(), "Making outgoing audio connection to device %{private}s",
                              describe(state->device).c_str());
    Signpost::instance()->traceEvent9to12(static_cast<uint64_t>(SignpostEvent::HandsfreeAudioConnect));
    OI_STATUS s;
    {
        StackLockGuard stack;
        s = OI_HandsfreeAG_ConnectAudio(handle);
        if (s == OI_OK) s = OI_HCI_ReadClock(localClockRead, &state->address, 0);
    }
    if (s == OI_OK) return true;
    // Counts as success. The plug-in asked for SCO and is told here that it is on, as this attempt
    // brings up no new link to report.
    if (s == OI_HANDSFREE_AUDIO_ALREADY_CONNECTED) {
        platform::log::logDefault(hfLog(), "Audio is already connected to device %{private}s",
                                  describe(state->device).c_str());
        if (state->audioContext)
            if (HFPAudioDeviceInterface* audio = state->audioContext->deviceFor(handle)) audio->setScoIsEnabled(true);
        return true;
    }
    platform::log::logError(hfLog(), "Audio connection to device %{private}s failed with result %{bluetooth:OI_STATUS}u",
                            describe(state->device).c_str(), s);
    return false;
}

// ---- the SCO link and its data ---------------------------------------------------------------

void HandsfreeAGProfile::eScoConnected(OI_STATUS status, uint16_t hfpHandle, OI_HCI_CONNECTION* sco, uint8_t txInterval,
                                       uint8_t retransmissionWindow, uint16_t rxPacketLength, uint16_t txPacketLength,
                                       uint8_t airMode) {
    MutexGuard g(lock_);
    platform::log::logDefault(hfLog(), "eSCO parameters:");
    platform::log::logDefault(hfLog(), "\t\tstatus:\t\t\t%{bluetooth:OI_STATUS}u", status);
    platform::log::logDefault(hfLog(), "\t\ttxInterval:\t\t%d", txInterval);
    platform::log::logDefault(hfLog(), "\t\treTxWindow:\t\t%d", retransmissionWindow);
    platform::log::logDefault(hfLog(), "\t\trxPacketLength: %d", rxPacketLength);
    platform::log::logDefault(hfLog(), "\t\ttxPacketLength: %d", txPacketLength);
    platform::log::logDefault(hfLog(), "\t\tairMode:\t\t%2x", airMode);
    HandsfreeDeviceState* state = hfpHandle ? getDeviceStateForHandle(hfpHandle) : nullptr;
    if (!state) {
        platform::log::logError(hfLog(), "Could not get handsfree device state from handle %d", hfpHandle);
        return;
    }
    // Stored before the sender is looked at, because createSendThread reads the packet length from
    // the state, and the interval for its log line.
    state->txPacketLength = txPacketLength;
    state->txInterval = txInterval;
    if (LeConnectionManager* le = LeConnectionManager::instance()) le->setVoicePrioritizationThreshold();
    if (state->codec == HFPSendThread::kCodecAACELD) {
        Chipset* c = Chipset::instance();
        if (c && c->isChipIdAtLeast7()) {
            StackLockGuard stack;
            // With the filter off, damaged AAC-ELD packets are delivered along with their status.
            // scoDataReceived relies on this to mark a bad frame instead of losing it.
            // reportsErroneousData tests for the same chip, so the two conditions must stay alike.
            OI_DEVMGR_SetScoErroneousDataFilter(sco, FALSE);
        }
    }
    state->scoConnection = sco;
    if (state->audioContext && state->audioContext->sendThread) {
        HandsfreeAudioContext* context = state->audioContext.get();
        // A sender made when the stream started, before the link's codec and packet length
        // were known, would pace and size its packets wrongly: it is made again from them.
        HFPSendThread* early = context->sendThread;
        // A launched sender is left alone, as its thread is running and must not have the object
        // deleted under it. Take a sender made at stream start with a length of 0: when the link
        // reports 60, the lengths differ and it is replaced. The pointer is cleared first because
        // createSendThread does nothing while one is set.
        if (!early->launched() && (early->codec() != state->codec || early->otaLength() != txPacketLength)) {
            context->sendThread = nullptr;
            delete early;
            createSendThread(state);
        }
        // createSendThread may come back with nothing, for instance when the context has no audio
        // device for this handle.
        if (!context->sendThread) return;
        // The handle has to be set before startSendThread, which refuses to launch a sender
        // without one.
        context->sendThread->setScoHandle(sco);
        platform::log::logDefault(hfLog(), "IO already started from audio layer, now that we have a connection handle, "
                                           "triggering sendthread to start");
        startSendThread(state->audioContext.get());
    }
}

// Makes a sender but doesn't launch it, and does nothing if the context already has one, so it may
// be called from both the stream and the link side. The codec and txPacketLength are fixed into
// the sender here, which is why eScoConnected may have to replace it.
void HandsfreeAGProfile::createSendThread(HandsfreeDeviceState* state) {
    MutexGuard g(lock_);
    HandsfreeAudioContext* context = state->audioContext.get();
    if (!context) {
        platform::log::logError(hfLog(), "Could not get audio context from hfp device state");
        return;
    }
    if (!context->deviceFor(state->handle)) {
        platform::log::logError(hfLog(), "Could not get audio device from audio context");
        return;
    }
    if (context->sendThread) return;
    OI_UINT8 hciLength = 0;
    OI_UINT16 buffers = 0;
    OI_STATUS s;
    {
        StackLockGuard stack;
        s = OI_DEVMGR_GetScoBufferInfo(&hciLength, &buffers);
    }
    if (s != OI_OK) platform::log::logError(hfLog(), "ReadScoBuffer Failed %{bluetooth:OI_STATUS}u", s);
    uint32_t hci = hciLength;
    // For AAC-ELD, or when the buffer size couldn't be read, the HCI length is held to the link's
    // packet length: 255 from the controller and 60 on air give 60, and so does a failed read that
    // left 0. For the other codecs a successful read is used as it is.
    if (s != OI_OK || state->codec == HFPSendThread::kCodecAACELD)
        hci = std::min<uint32_t>(hci ? hci : state->txPacketLength, state->txPacketLength);
    // The interval is counted in Bluetooth slots of 625 microseconds, so an interval of 12 is
    // logged as 7500 us.
    platform::log::logDefault(hfLog(), "Creating HF SendThread: HCI %d length, OTA interval %d us, %d bytes, and bt clk 0x%x",
                              static_cast<int>(hci), state->txInterval * 625, state->txPacketLength, state->localClock);
    if (state->codec == HFPSendThread::kCodecAACELD)
        context->sendThread = new HFPAACSendThread(*this, state->handle, hci, state->txPacketLength, buffers);
    else
        context->sendThread = new HFPSendThread(*this, state->handle, hci, state->txPacketLength, buffers, state->codec);
}

// Reached from both streamWillStart and eScoConnected; whichever comes second finds the sender
// complete and launches it. A null context, a missing sender and a sender without a SCO handle all
// end in the log line at the bottom, which is an ordinary state and not an error.
void HandsfreeAGProfile::startSendThread(HandsfreeAudioContext* context) {
    MutexGuard g(lock_);
    if (context && context->sendThread && context->sendThread->getScoHandle()) {
        if (!context->sendThread->launch()) platform::log::logError(hfLog(), "Could not start the HF send thread");
        return;
    }
    platform::log::logDefault(hfLog(), "Sendthread doesn't have an associated connection handle yet, not starting");
}

void HandsfreeAGProfile::scoDataReceived(uint16_t handle, uint8_t packetStatus, const std::vector<uint8_t>& data) {
    MutexGuard g(lock_);
    HandsfreeDeviceState* state = handle ? getDeviceStateForHandle(handle) : nullptr;
    if (!state) {
        platform::log::logError(hfLog(), "Could not get handsfree device state from handle %d", handle);
        return;
    }
    HFPAudioDeviceInterface* audio = state->audioContext ? state->audioContext->deviceFor(handle) : nullptr;
    // Audio that arrives before the plug-in has started its stream, or after it has stopped it, is
    // thrown away and not stored up.
    if (!state->streamStarted || !audio) return;
    if (state->registeredCodec == HFPSendThread::kCodecAACELD) {
        // Byte 0 is a sequence number, byte 1 the payload size; the packet written is always
        // the expected length, with what did not arrive as zeros.
        const uint32_t expected = state->txPacketLength >= 2 ? state->txPacketLength - 2u : 0u;
        // With a txPacketLength of 60, expected is 58 and the packet has 60 bytes. If 40 arrive,
        // they are copied and the last 20 stay zero. The length of the copy is also held to the
        // packet, so a longer delivery is cut off and can't write past the end.
        std::vector<uint8_t> packet(expected + 2, 0);
        std::memcpy(packet.data(), data.data(), std::min<size_t>(data.size(), packet.size()));
        const uint8_t sequence = packet[0];
        // Read from what arrived and not from the padded packet. It is compared with the expected
        // size cut to one byte, as the field has no more room; a mismatch, a bad status or a short
        // packet sets the size byte to 0, which marks the frame as unusable.
        const uint8_t size = data.size() >= 2 ? data[1] : 0;
        // A packet that came short carries zeros the unit never sent: it is no good frame either.
        if (packetStatus != 0 || size != static_cast<uint8_t>(expected) || data.size() < packet.size()) packet[1] = 0;
        platform::log::logDebug(hfLog(),
                                "aac-eld sequenceNumber %d, packetSize [%d, %d], getTxPacketLength %d, erroneous-report 0x%x",
                                sequence, size, static_cast<int>(expected), state->txPacketLength, packetStatus);
        // Written for bad frames too, so one packet received gives one packet to the plug-in, and
        // the sequence number, if it arrived, still shows where the gap is.
        audio->writeOutputPacket(packet.data(), static_cast<uint32_t>(packet.size()));
        return;
    }
    // The other codecs are handed on as a plain run of bytes without a header, and packetStatus
    // isn't looked at. What the ring can't take is lost and not offered again.
    const uint32_t written = audio->writeOutput(data.data(), static_cast<uint32_t>(data.size()));
    if (written < data.size())
        platform::log::logDebug(hfLog(), "SCO receive: output ring full, %zu of %zu bytes dropped",
                                data.size() - written, data.size());
}

// ---- the sender's side -----------------------------------------------------------------------

bool HandsfreeAGProfile::sendContext(uint16_t hfpHandle, HFPAudioDeviceInterface** device, HFPSendThread** sender) {
    // Either out pointer may be null, and both are left untouched when the result is false. True
    // promises an audio device but not a sender: *sender may be null or a newer one, and by
    // comparing it with itself a sender can tell that it has been dropped.
    MutexGuard g(lock_);
    auto it = deviceStates_.find(hfpHandle);
    if (it == deviceStates_.end() || !it->second->audioContext) return false;
    HandsfreeAudioContext* context = it->second->audioContext.get();
    HFPAudioDeviceInterface* audio = context->deviceFor(hfpHandle);
    if (!audio) return false;
    if (device) *device = audio;
    if (sender) *sender = context->sendThread;
    return true;
}

OI_HCI_CONNECTION* HandsfreeAGProfile::scoConnection(uint16_t hfpHandle) {
    // Gives the link last stored by eScoConnected, or null for an unknown handle. The pointer may
    // outlive the link, so it should be used through writeScoPacket, which checks it.
    MutexGuard g(lock_);
    auto it = deviceStates_.find(hfpHandle);
    return it == deviceStates_.end() ? nullptr : it->second->scoConnection;
}

OI_STATUS HandsfreeAGProfile::writeScoPacket(OI_HCI_CONNECTION* sco, const uint8_t* data, uint8_t length) {
    // One lock covers both the check and the write; if it were released in between, the link could
    // go away after passing the check. lock_ isn't taken here, as that would be the wrong order
    // under the stack lock.
    StackLockGuard stack;
    // The link may have gone on the stack thread before the telephony queue heard it.
    if (!OI_HCI_IsScoConnection(sco)) return OI_HCI_NO_SUCH_CONNECTION;
    return OI_DEVMGR_WriteScoData(sco, data, length, FALSE);
}

bool HandsfreeAGProfile::reportsErroneousData() {
    Chipset* c = Chipset::instance();
    return c && c->isChipIdAtLeast7();
}

// ---- the virtual call ------------------------------------------------------------------------

void HandsfreeAGProfile::setUpVirtualCall() {
    // Refuses in three cases: a voice session is active, a call is in the list, or a call is being
    // set up. A virtual call beside a real one would give the unit a false picture of its calls.
    MutexGuard g(lock_);
    if (callState_.voiceSessionActive) {
        platform::log::logDefault(hfLog(), "Could not set up virtual call, voice session is already active.");
        return;
    }
    const bool present = !callState_.getCallList().empty();
    const bool settingUp = !callState_.isCallSetup(0);
    if (present || settingUp) {
        platform::log::logDefault(hfLog(), "Could not set up virtual call because: %{public}s, %{public}s",
                                  present ? "a call is present" : "", settingUp ? "a call is being set up" : "");
        return;
    }
    platform::log::logDefault(hfLog(), "Setting up virtual call");
    // Cleared before the calls are evaluated, so that the end of an earlier virtual call isn't
    // taken for the end of this one. The call is then added first and evaluated second, since the
    // evaluation has to see it.
    callState_.virtualCallEnding = false;
    TelephonyManager::instance()->addVirtualCall();
    evaluateCurrentCalls();
}

void HandsfreeAGProfile::cleanUpVirtualCall() {
    MutexGuard g(lock_);
    platform::log::logDefault(hfLog(), "Cleaning up virtual call");
    // Removed before the evaluation below, which compares the calls that remain with the state
    // kept here and reports the difference to the unit.
    TelephonyManager::instance()->removeVirtualCall();
    // The engine ends the virtual call it sees active: its "call" goes to 0 and it pauses.
    callState_.virtualCallActive = true;
    evaluateCurrentCalls();
}

// ---- in-ear state from the companion-audio profile -------------------------------------------

HFPAudioDeviceInterface* HandsfreeAGProfile::voiceAudioDeviceFor(Device* device) {
    // Takes no lock of its own: the three callers below hold lock_, and the device returned should
    // be used while it is held. Null covers both an unknown unit and one whose audio device hasn't
    // been created.
    HandsfreeDeviceState* state = getDeviceStateForDevice(device);
    return state && state->audioContext ? state->audioContext->deviceFor(state->handle) : nullptr;
}

int HandsfreeAGProfile::setInEarStatus(Device* device) {
    // Returns 1 when the unit has no voice audio device yet, and 0 once the status is passed on. A
    // missed update isn't stored, but createAudioDevice applies the in-ear status itself when the
    // device is made.
    MutexGuard g(lock_);
    HFPAudioDeviceInterface* audio = voiceAudioDeviceFor(device);
    if (!audio) return 1;
    applyEarbudInEarStatus(audio, device);
    return 0;
}

int HandsfreeAGProfile::setInEarDetection(Device* device) {
    MutexGuard g(lock_);
    HFPAudioDeviceInterface* audio = voiceAudioDeviceFor(device);
    if (!audio) return 1;
    applyEarbudInEarEnabled(audio, device);
    return 0;
}

int HandsfreeAGProfile::setRemoteStreamState(Device* device, int32_t value) {
    // The value is passed on as given. As with the in-ear calls, 1 means there was no audio device
    // to tell; createAudioDevice sets the stream state itself for units with feature 12.
    MutexGuard g(lock_);
    HFPAudioDeviceInterface* audio = voiceAudioDeviceFor(device);
    if (!audio) return 1;
    audio->setRemoteStreamState(value);
    return 0;
}
