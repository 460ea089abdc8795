// Starting and suspending streams: on the audio plug-in's demand (through the stream's audio
// device) and on the sink's, with the fixed-delay re-checks that keep a stream from staying
// started without audio or suspended while audio flows.

#include "Server/audio/A2DPProfile.h"
#include "Server/audio/A2DPProfileInternal.h"
#include "Server/audio/A2DPSendThread.h"
#include "Server/core/DaemonCore.h"
#include "Server/core/SystemInfo.h"
#include "Server/platform/Chipset.h"
#include "Server/platform/LogCategories.h"
#include "stack/classic/devmgr.h"

namespace {

using namespace a2dpprofile;

}  // namespace

uint16_t A2DPProfile::activeHandleOf(AudioDeviceInterface* device, bool logMissingContext) {
    std::vector<uint16_t> handles;
    streamConfigs_.getActiveHandles(handles);
    if (handles.empty()) {
        platform::log::logError(a2dpLog(),
                                "No active stream handles were retrieved by GetActiveStreamHandles");
        return 0;
    }
    for (uint16_t h : handles) {
        if (h == 0) {
            platform::log::logError(a2dpLog(), "Handle value is %d, number of active stream handles is: %lu",
                                    h, static_cast<unsigned long>(handles.size()));
            continue;
        }
        A2DPAudioContext* context = streamConfigs_.getAudioContext(h);
        if (!context) {
            if (logMissingContext)
                platform::log::logError(a2dpLog(), "Handle value %d has no corersponding audioContext", h);
            continue;
        }
        for (const A2DPAudioContext::Entry& e : context->entries) {
            if (static_cast<AudioDeviceInterface*>(e.device) != device) continue;
            if (e.handle != h) {
                platform::log::logError(
                    a2dpLog(), "Handle found (%d) does not match with audio device handle", e.handle);
                return 0;
            }
            return h;
        }
    }
    platform::log::logError(a2dpLog(), "Could not find an active handle for a2dp audio device");
    return 0;
}

void A2DPProfile::audioStarted(AudioDeviceInterface* device) {
    MutexGuard g(lock_);
    const uint16_t handle = activeHandleOf(device, true);
    if (!handle) return;
    platform::log::logDefault(a2dpLog(), "The audio system started audio on device handle %d", handle);
    mediaTiming_.audioStarted();
    Device* d = streamConfigs_.getDeviceForHandle(handle);
    if (!d) return;
    startMediaConnection(d);
    if (Chipset* chipset = Chipset::instance()) {
        chipset->writeHighPriorityConnection(d->address(), static_cast<int>(d->getDeviceType()), 1, true,
                                             true, true);
        chipset->setA2dpAclSimultaneous(1, 1);
        bool edr;
        {
            StackLockGuard stack;
            edr = OI_AVDTP_RemoteSupportsEdr(&d->address());
        }
        if (!edr) chipset->setIgnoreFec(d->address(), 1, true);
    }
    DaemonCore* core = DaemonCore::instance();
    updateEPA(d, core ? core->lteCoexState() : 1, true);
}

void A2DPProfile::audioStopped(AudioDeviceInterface* device) {
    MutexGuard g(lock_);
    const uint16_t handle = activeHandleOf(device, false);
    if (!handle) return;
    platform::log::logDefault(a2dpLog(), "The audio system stopped audio on device handle %d", handle);
    dropSenders(streamConfigs_.getAudioContext(handle));
    Device* d = streamConfigs_.getDeviceForHandle(handle);
    if (!d) return;
    suspendStream(d);
    if (Chipset* chipset = Chipset::instance()) {
        chipset->setA2dpAclSimultaneous(0, 1);
        bool edr;
        {
            StackLockGuard stack;
            edr = OI_AVDTP_RemoteSupportsEdr(&d->address());
        }
        if (!edr) chipset->setIgnoreFec(d->address(), 0, true);
    }
}

// On the device's plug-in connection thread: only long enough to find the stream.
void A2DPProfile::dataAvailable(AudioDeviceInterface* device) {
    MutexGuard g(lock_);
    const uint16_t handle = streamConfigs_.getStreamingHandle();
    if (!handle) {
        platform::log::logError(a2dpLog(),
                                "Handle %d has been set to a non-streaming state. Dropping the audio.", 0);
        return;
    }
    A2DPAudioContext* context = streamConfigs_.getAudioContext(handle);
    if (!context || static_cast<AudioDeviceInterface*>(context->deviceForHandle(handle)) != device) {
        platform::log::logDebug(a2dpLog(),
                                "Could not find the A2DP context for the audio device on handle %d", handle);
        return;
    }
    // The plain sender waits for this wake-up once per packet; the timed one keeps its own pace.
    if (context->sendThread) context->sendThread->signal();
}

int A2DPProfile::startMediaConnection(Device* device) {
    if (!device) return 1;
    MutexGuard g(lock_);
    const BD_ADDR address = device->address();
    if (!streamConfigs_.find(address)) return 1;
    const uint16_t handle = streamConfigs_.getHandle(address);
    const uint32_t state = streamConfigs_.getState(address);
    platform::log::logDefault(
        a2dpLog(),
        "Starting Media connection to device %{private}s. Current stream state is %d and pending "
        "stream request is %d ",
        describe(device).c_str(), state, handle ? streamConfigs_.getPendingRequest(handle) : 0);
    switch (state) {
        case kA2DPStreamIdle:
            selectConfiguration(address);
            return 0;
        case kA2DPStreamOpen: {
            platform::log::logDefault(a2dpLog(), "Attempting to start streaming to device %{private}s",
                                      describe(device).c_str());
            // No piconet clock yet: ask for it before the stream starts.
            if (mediaTiming_.btClockBaseUs() == 0) mediaTiming_.readPiconetClock(handle);
            const OI_AVDTP_STREAM_HANDLE h = handle;
            OI_STATUS s;
            {
                StackLockGuard stack;
                OI_DEVMGR_ExitSniffMode(&address);
                s = OI_AVDTP_Start(&h, 1, nullptr);
            }
            if (s == OI_OK) {
                streamConfigs_.setState(handle, kA2DPStreamPending);
                return 0;
            }
            platform::log::logError(a2dpLog(),
                                    "Failed to start streaming with result %{bluetooth:OI_STATUS}u", s);
            if (s == OI_STATUS_INVALID_STATE)
                streamConfigs_.setPendingRequest(handle, kA2DPRequestStartPending);
            return 1;
        }
        case kA2DPStreamPending:
            platform::log::logError(
                a2dpLog(), "Streaming state is pending response, can't call avdtp start multiple times");
            return 0;
        case kA2DPStreamStreaming:
            startStreaming(address);
            return 0;
        case kA2DPStreamWait4SuspendCfm:
            streamConfigs_.setPendingRequest(handle, kA2DPRequestStartPending);
            return 0;
        default:
            return 0;
    }
}

int A2DPProfile::startStreaming(const BD_ADDR& address) {
    MutexGuard g(lock_);
    const uint16_t handle = streamConfigs_.find(address) ? streamConfigs_.getHandle(address) : 0;
    Device* device = handle ? streamConfigs_.getDeviceForHandle(handle) : nullptr;
    if (handle) mediaTiming_.startStreaming(handle);
    if (!handle) {
        platform::log::logError(a2dpLog(), "Failed to start streaming as stream handle was null");
        return 1;
    }
    if (!device) {
        platform::log::logError(a2dpLog(), "Failed to start streaming as device was null");
        return 1;
    }
    platform::log::logDefault(a2dpLog(), "Starting A2DP audio streaming to device %{private}s",
                              describe(device).c_str());
    streamConfigs_.setState(handle, kA2DPStreamStreaming);
    if (A2DPAudioContext* context = streamConfigs_.getAudioContext(handle))
        if (A2DPAudioDeviceInterface* d = context->deviceForHandle(handle)) {
            d->sendTransportReady();
            startSendThread(d, handle);
        }
    platform::log::logDebug(a2dpLog(), "Reporting A2DP audio is connected and streaming for %s",
                            describe(device).c_str());
    notifyServiceEvent(device, kServiceEventStreamingStarted, 0);
    // Still under the profile lock: the link manager reads the flag when it hears of the stream.
    SystemInfo* info = SystemInfo::instance();
    if (A2DPStreamConfig* config = streamConfigs_.find(handle))
        streamConfigs_.setAACActive(
            handle, config->codecType() == a2dp::kCodecAAC && info && info->supportsAdaptiveAacBitrate());
    return 0;
}

void A2DPProfile::startSendThread(A2DPAudioDeviceInterface* device, uint16_t handle) {
    A2DPAudioContext* context = streamConfigs_.getAudioContext(handle);
    if (!context || context->sendThread || context->timedSendThread ||
        streamConfigs_.getState(handle) != kA2DPStreamStreaming || !device || !handle) {
        platform::log::logError(a2dpLog(), "Unable to start streaming send thread");
        return;
    }
    int32_t codec = 0, frameLen = 0, frameCount = 0;
    device->getCodec(codec);
    device->getFrameLen(frameLen);
    device->getFrameCount(frameCount);
    SystemInfo* info = SystemInfo::instance();
    const bool tv = info && info->isTVBox();
    platform::log::logDefault(
        a2dpLog(),
        "Starting a2dp send thread, handle %d, frameLen %d, framecount %d, codec %d, bt clk 0x%x "
        "zelkoTV=%d",
        handle, frameLen, frameCount, codec, mediaTiming_.btClock(), tv ? 1 : 0);
    createSendThreads(
        context, handle,
        codec == static_cast<int32_t>(a2dp::kCodecAACELD) || codec == static_cast<int32_t>(a2dp::kCodecAAC),
        tv);
    if (Device* d = streamConfigs_.getDeviceForHandle(handle))
        if (DaemonCore* core = DaemonCore::instance()) core->setA2DPStreaming(true, d, d->description());
}

// The senders size their packet buffers from the stream's frame count and length themselves,
// and delete themselves once they no longer find themselves in the context.
void A2DPProfile::createSendThreads(A2DPAudioContext* context, uint16_t handle, bool aac, bool tv) {
    // A sender that never ran does not delete itself: it goes here.
    auto started = [](Thread* t) {
        if (t->start()) return true;
        delete t;
        return false;
    };
    for (size_t i = 0; i < context->entries.size(); ++i) {
        // The maker's TV box paces by the clock only.
        if (tv) {
            auto* timed = new A2DPTimedSendThread(*this, handle);
            context->timedSendThread = started(timed) ? timed : nullptr;
            continue;
        }
        if (context->sendThread) continue;
        A2DPSendThread* plain = new A2DPSendThread(*this, handle, aac);
        context->sendThread = started(plain) ? plain : nullptr;
    }
}

void A2DPProfile::dropSenders(A2DPAudioContext* context) {
    if (!context) return;
    if (context->sendThread) context->sendThread->signal();
    context->sendThread = nullptr;
    context->timedSendThread = nullptr;
}

OI_STATUS A2DPProfile::sendMediaPacket(const uint8_t* payload, uint32_t length, uint8_t payloadHeader,
                                       uint16_t handle) {
    return mediaTiming_.sendMediaPacket(payload, length, payloadHeader, handle);
}

int A2DPProfile::stopStreaming(const BD_ADDR& address) {
    MutexGuard g(lock_);
    if (isZero(address)) {
        platform::log::logError(a2dpLog(), "Stop streaming issued when the device address is NULL!");
        return 1;
    }
    const uint16_t handle = streamConfigs_.find(address) ? streamConfigs_.getHandle(address) : 0;
    if (!handle) {
        platform::log::logDefault(
            a2dpLog(),
            "Stop streaming issued when there is no active stream handle for device at addr "
            "%{private,bluetooth:BD_ADDR}.6P",
            address.addr);
        return 0;
    }
    Device* device = streamConfigs_.getDeviceForHandle(handle);
    if (!device) {
        platform::log::logDebug(a2dpLog(), "Unable to find device for handle %d", handle);
        return 0;
    }
    const uint32_t state = streamConfigs_.getState(handle);
    A2DPAudioContext* context = streamConfigs_.getAudioContext(handle);
    const bool sender = context && (context->sendThread || context->timedSendThread);
    if (state == kA2DPStreamPending || state == kA2DPStreamStreaming || state == kA2DPStreamWait4SuspendCfm ||
        sender) {
        dropSenders(context);
        stopEPA(device);
        if (streamConfigs_.getPendingRequest(handle) == kA2DPRequestStartPending)
            streamConfigs_.setPendingRequest(handle, kA2DPRequestNone);
        platform::log::logDefault(a2dpLog(), "Reporting media channel has closed for device %{private}s",
                                  describe(device).c_str());
        notifyServiceEvent(device, kServiceEventStreamingStopped, 0);
        if (DaemonCore* core = DaemonCore::instance())
            core->setA2DPStreaming(false, device, device->description());
        platform::log::logDefault(a2dpLog(), "Stopping A2DP audio streaming");
        return 0;
    }
    platform::log::logDefault(a2dpLog(), "Device %s was not streaming and there is no sendthread to stop",
                              describe(device).c_str());
    return 1;
}

int A2DPProfile::suspendStream(Device* device) {
    platform::log::logDefault(a2dpLog(), "Suspending A2DP audio stream to device %{private}s",
                              device ? device->description().c_str() : "NULL");
    if (!device) return 1;
    MutexGuard g(lock_);
    const BD_ADDR address = device->address();
    stopStreaming(address);
    const uint16_t handle = streamConfigs_.find(address) ? streamConfigs_.getHandle(address) : 0;
    if (!handle) return 1;
    const uint32_t state = streamConfigs_.getState(handle);
    if (state != kA2DPStreamStreaming) {
        platform::log::logDefault(a2dpLog(),
                                  "Could not suspend, stream state is %d and pending request is %d", state,
                                  streamConfigs_.getPendingRequest(handle));
        return 0;
    }
    const OI_AVDTP_STREAM_HANDLE h = handle;
    OI_STATUS s;
    {
        StackLockGuard stack;
        s = OI_AVDTP_Suspend(&h, 1, nullptr);
    }
    if (s == OI_OK) {
        streamConfigs_.setState(handle, kA2DPStreamWait4SuspendCfm);
    } else {
        platform::log::logError(
            a2dpLog(),
            "Failed to suspend A2DP stream with result %{bluetooth:OI_STATUS}u - trying again in %d "
            "seconds",
            s, 2);
        postDelayed(kSuspendRetryMs, [handle] { A2DPProfile::instance()->suspendEvent(handle); });
    }
    return 0;
}

void A2DPProfile::suspendEvent(uint16_t handle) {
    MutexGuard g(lock_);
    if (!streamConfigs_.find(handle) || streamConfigs_.getState(handle) != kA2DPStreamStreaming) return;
    platform::log::logDefault(a2dpLog(),
                              "Device is in streaming state, checking if we should suspend the stream");
    A2DPAudioContext* context = streamConfigs_.getAudioContext(handle);
    if (!context) return;
    A2DPAudioDeviceInterface* d = context->deviceForHandle(handle);
    if (d && d->hasAudioBuffers()) return;
    platform::log::logDefault(
        a2dpLog(), "No audio device or the audio system is not streaming to it, suspending the stream");
    const BD_ADDR address = streamConfigs_.getAddress(handle);
    if (isZero(address)) {
        platform::log::logError(a2dpLog(), "A2DP handle is gone within suspendEvent");
        return;
    }
    stopStreaming(address);
    const OI_AVDTP_STREAM_HANDLE h = handle;
    OI_STATUS s;
    {
        StackLockGuard stack;
        s = OI_AVDTP_Suspend(&h, 1, nullptr);
    }
    if (s != OI_OK)
        platform::log::logError(a2dpLog(), "Failed to suspend stream with result - %{bluetooth:OI_STATUS}u",
                                s);
    streamConfigs_.setState(handle, kA2DPStreamWait4SuspendCfm);
}

void A2DPProfile::StartInd(OI_UINT8 label, const std::vector<uint16_t>& handles) {
    MutexGuard g(lock_);
    if (handles.empty()) {
        platform::log::logError(a2dpLog(), "Invalid handles were passed from the stack");
        return;
    }
    const uint16_t handle = handles[0];
    const BD_ADDR address = streamConfigs_.find(handle) ? streamConfigs_.getAddress(handle) : BD_ADDR{};
    Device* device = isZero(address) ? nullptr : streamConfigs_.getDeviceForHandle(handle);
    platform::log::logDefault(a2dpLog(), "Received start streaming command from device %{private}s",
                              describe(device).c_str());
    if (device) {
        // The sink's own start means "play": the media system hears it as from a controller.
        auto& session = mediaSessions_[device];
        if (!session) session = std::make_unique<RemoteMediaSession>();
        platform::log::logDefault(a2dpLog(), "StartInd forwarding play command to Sonivo for device %{private}s",
                                  describe(device).c_str());
        session->bridge()->SendCommand(device, 501);
        createAudioDevice(handle, device);
    }
    std::vector<OI_AVDTP_STREAM_HANDLE> h(handles.begin(), handles.end());
    if (!isZero(address) && mediaTiming_.btClockBaseUs() == 0) {
        OI_STATUS clock = mediaTiming_.readPiconetClock(handle);
        if (clock != OI_OK) platform::log::logError(a2dpLog(), "OI_HCI_ReadClock failed: returned %d", clock);
    }
    OI_STATUS s;
    {
        StackLockGuard stack;
        if (!isZero(address)) OI_DEVMGR_ExitSniffMode(&address);
        s = OI_AVDTP_StartResponse(label, h.data(), static_cast<OI_UINT8>(h.size()), 0, 0);
    }
    if (s != OI_OK) {
        platform::log::logError(a2dpLog(), "Failed send start response with result %{bluetooth:OI_STATUS}u",
                                s);
        return;
    }
    if (isZero(address)) return;
    streamConfigs_.setState(handle, kA2DPStreamStreaming);
    A2DPAudioContext* context = streamConfigs_.getAudioContext(handle);
    if (!context) return;
    startStreaming(address);
    A2DPAudioDeviceInterface* d = context->deviceForHandle(handle);
    if (!d || !d->hasAudioBuffers())
        postDelayed(kStreamCheckMs, [handle] { A2DPProfile::instance()->suspendEvent(handle); });
}

void A2DPProfile::StartCfm(const std::vector<uint16_t>& handles, OI_UINT8 status) {
    MutexGuard g(lock_);
    if (handles.empty()) {
        platform::log::logError(a2dpLog(), "Start failed, no handles, error=%{bluetooth:OI_STATUS}u", status);
        return;
    }
    const uint16_t handle = handles[0];
    const BD_ADDR address = streamConfigs_.find(handle) ? streamConfigs_.getAddress(handle) : BD_ADDR{};
    Device* device = isZero(address) ? nullptr : streamConfigs_.getDeviceForHandle(handle);
    if (!device) return;
    if (status == 0) {
        platform::log::logDefault(a2dpLog(), "Received confirm from %{private}s to start streaming",
                                  describe(device).c_str());
        if (multiStreamStart_) {
            --pendingStartCount_;
            streamConfigs_.setState(handle, kA2DPStreamStreaming);
            if (pendingStartCount_ <= 0) startStreaming(address);
            return;
        }
        if (streamConfigs_.getState(handle) == kA2DPStreamStreaming) return;
        streamConfigs_.setState(handle, kA2DPStreamStreaming);
        startStreaming(address);
        return;
    }
    platform::log::logError(a2dpLog(),
                            "Failed to start streaming procedure with result %u on device %s - disconnecting",
                            status, describe(device).c_str());
    if (streamConfigs_.getState(handle) != kA2DPStreamStreaming) {
        disconnectDevice(address);
        if (multiStreamStart_ && --pendingStartCount_ <= 0) startStreaming(address);
    }
}

int A2DPProfile::SuspendInd(OI_UINT8 label, const std::vector<uint16_t>& handles) {
    MutexGuard g(lock_);
    if (handles.empty()) {
        platform::log::logError(a2dpLog(), "Invalid handles were passed from the stack");
        return 7;
    }
    const uint16_t handle = handles[0];
    const BD_ADDR address = streamConfigs_.find(handle) ? streamConfigs_.getAddress(handle) : BD_ADDR{};
    Device* device = isZero(address) ? nullptr : streamConfigs_.getDeviceForHandle(handle);
    platform::log::logDefault(a2dpLog(), "Received suspend streaming request from device %s",
                              describe(device).c_str());
    if (!isZero(address)) {
        stopStreaming(address);
        streamConfigs_.setState(handle, kA2DPStreamOpen);
        postDelayed(kStreamCheckMs, [handle] { A2DPProfile::instance()->restartCheck(handle); });
    }
    std::vector<OI_AVDTP_STREAM_HANDLE> h(handles.begin(), handles.end());
    StackLockGuard stack;
    OI_AVDTP_SuspendResponse(label, h.data(), static_cast<OI_UINT8>(h.size()), 0, 0);
    return 0;
}

void A2DPProfile::restartCheck(uint16_t handle) {
    MutexGuard g(lock_);
    platform::log::logDebug(a2dpLog(),
                            "Checking whether the audio system still streams after the sink's suspend");
    if (!streamConfigs_.find(handle)) return;
    A2DPAudioContext* context = streamConfigs_.getAudioContext(handle);
    Device* device = streamConfigs_.getDeviceForHandle(handle);
    if (!context || !device || streamConfigs_.getState(handle) == kA2DPStreamStreaming) return;
    A2DPAudioDeviceInterface* d = context->deviceForHandle(handle);
    if (d && d->hasAudioBuffers()) {
        platform::log::logDefault(a2dpLog(), "Connecting media stream for %s", describe(device).c_str());
        startMediaConnection(device);
    }
}

int A2DPProfile::SuspendCfm(const std::vector<uint16_t>& handles, OI_UINT8 status) {
    MutexGuard g(lock_);
    if (handles.empty()) {
        platform::log::logError(a2dpLog(), "Invalid handles were passed from the stack");
        return 7;
    }
    const uint16_t handle = handles[0];
    const BD_ADDR address = streamConfigs_.find(handle) ? streamConfigs_.getAddress(handle) : BD_ADDR{};
    if (isZero(address)) {
        platform::log::logError(a2dpLog(), "A2DP handle is gone within SuspendCfm");
        return 1;
    }
    Device* device = streamConfigs_.getDeviceForHandle(handle);
    if (status != 0) {
        if (streamConfigs_.getState(handle) != kA2DPStreamOpen) {
            platform::log::logError(
                a2dpLog(),
                "Failed to suspend stream with result %u on device %s, initiate device disconnection", status,
                describe(device).c_str());
            disconnectDevice(address);
        } else {
            platform::log::logDefault(
                a2dpLog(), "Stream is already in open state, ignoring with suspend error %u on device %s",
                status, describe(device).c_str());
        }
        return 0;
    }
    streamConfigs_.setState(handle, kA2DPStreamOpen);
    if (streamConfigs_.getPendingRequest(handle) == kA2DPRequestStartPending) {
        streamConfigs_.setPendingRequest(handle, kA2DPRequestNone);
        platform::log::logDebug(a2dpLog(),
                                "Checking whether the audio system still streams after the suspend");
        A2DPAudioContext* context = streamConfigs_.getAudioContext(handle);
        A2DPAudioDeviceInterface* d = context ? context->deviceForHandle(handle) : nullptr;
        if (d && d->hasAudioBuffers()) {
            platform::log::logDefault(a2dpLog(), "Connecting media stream for %s", describe(device).c_str());
            startMediaConnection(device);
            return 0;
        }
    }
    if (!device) {
        platform::log::logError(a2dpLog(), "A2DPClient device is invalid at suspend cfm");
        return 0;
    }
    platform::log::logDefault(a2dpLog(), "Successfully suspended stream to device %s",
                              describe(device).c_str());
    if (Chipset* chipset = Chipset::instance())
        chipset->writeHighPriorityConnection(address, static_cast<int>(device->getDeviceType()), 1, false,
                                             true, true);
    return 0;
}
