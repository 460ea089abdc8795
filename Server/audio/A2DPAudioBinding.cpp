// Each open stream's 'tacl' audio device: created with the stream's codec parameters, kept
// current (name, volume, latency), reconfigured when the media channel's MTU changes, and
// closed with the stream.

#include "Server/audio/A2DPProfile.h"
#include "Server/audio/EarbudState.h"
#include "Server/audio/A2DPProfileInternal.h"
#include "Server/audio/RemoteClient.h"
#include "Server/managers/DeviceAddress.h"
#include "Server/platform/LogCategories.h"

namespace {

using namespace a2dpprofile;

// The maker's feature bit of a companion audio device.
constexpr uint32_t kZelkoAudioFeature = 12;

}  // namespace

// Builds the audio device for one stream and returns 0, 1 on failure, or kDeviceHandleExists when
// the handle already has one. configureMediaChannel relies on that third value to tell a new
// device from one that needs new parameters, so it must stay distinct from 0 and 1.
int A2DPProfile::createAudioDevice(uint16_t handle, Device* device) {
    MutexGuard g(lock_);
    if (!streamConfigs_.find(handle) || !device) return 1;
    A2DPAudioContext* context = streamConfigs_.getAudioContext(handle);
    // The context is created on first use and owned by the stream's record, so it is fetched again
    // after the move to get a plain pointer. It holds a list of device and handle pairs, which is
    // why the lookup below goes by handle.
    if (!context) {
        streamConfigs_.setAudioContext(handle, std::make_unique<A2DPAudioContext>());
        context = streamConfigs_.getAudioContext(handle);
    }
    if (context->deviceForHandle(handle)) {
        platform::log::logDefault(a2dpLog(), "Audio device handle %d already exists for device %{private}s",
                                  handle, describe(device).c_str());
        return kDeviceHandleExists;
    }
    A2DPAudioDeviceInterface* d = A2DPAudioDevice::create(this);
    if (!d) {
        // A stream without its audio device carries nothing: the caller tears it down.
        platform::log::logError(a2dpLog(),
                                "Failed to create A2DPAudioDevice for device %{private}s with handle %d",
                                describe(device).c_str(), handle);
        return 1;
    }
    platform::log::logDefault(a2dpLog(), "Creating A2DPAudioDevice for device %{private}s with handle %d",
                              describe(device).c_str(), handle);
    float remoteVolume = 0;
    // A volume is copied only if the remote side has reported one. The support flag goes into the
    // stream's record as well as the device, because the record is read back a few lines down and
    // would otherwise overwrite it.
    if (RemoteClient::instance()->getAbsoluteVolume(device, remoteVolume)) {
        streamConfigs_.setAbsoluteVolume(handle, true);
        d->setVolumeIsAbsolute(true);
        d->setVolumeScalar(remoteVolume);
        platform::log::logDefault(a2dpLog(), "Setting audio device volume to %f", static_cast<double>(remoteVolume));
    }
    d->setName(device->getName());
    d->setDeviceUID(bdAddrToString(device->address()));
    d->setCodec(static_cast<int32_t>(streamConfigs_.codecType(handle)));
    // Also covers a sink whose absolute volume support was recorded by setAbsoluteVolumeSupported
    // before this device existed, even if no volume is known yet.
    d->setVolumeIsAbsolute(streamConfigs_.isAbsoluteVolumeSupported(handle));
    d->setBitpool(static_cast<int32_t>(streamConfigs_.getBitpool(handle)));
    d->setFrameCount(static_cast<int32_t>(streamConfigs_.getFramesPerPacket(handle)));
    d->setFrameLen(static_cast<int32_t>(streamConfigs_.getFrameLength(handle)));
    d->setRtpInterval(static_cast<int32_t>(streamConfigs_.getPacketInterval(handle)));
    const int32_t latency = static_cast<int32_t>(streamConfigs_.getLatency(handle));
    d->setLatency(latency);
    platform::log::logDefault(a2dpLog(), "Setting audio device latency to %d", latency);
    d->setCategory(static_cast<int32_t>(streamConfigs_.getDeviceType(handle)));
    const bool zelkoAudio = device->supportsZelkoFeature(kZelkoAudioFeature);
    const bool inEar = earbudSupportsInEarDetection(device);
    d->setInEarDetection(inEar);
    d->setIsZelkoAudioDevice(zelkoAudio);
    // The in-ear settings go through the same helpers that setInEarDetection and setInEarStatus
    // use later. Those two return 1 while no device exists, so the state at creation has to be
    // picked up here.
    if (inEar) {
        applyEarbudInEarEnabled(d, device);
        applyEarbudInEarStatus(d, device);
    }
    if (zelkoAudio) d->setRemoteStreamState(earbudRemoteStreamState(device));
    platform::log::logDefault(
        a2dpLog(), "AudioDevice. SupportsInEarDetection %d, isZelkoAudioDevice %d, InEarDetectionEnabled %d",
        inEar ? 1 : 0, zelkoAudio ? 1 : 0, inEar && device->getInEarDetection() ? 1 : 0);
    // Publishing comes after every property is set, so the device does not appear with a missing
    // name, codec or latency. The entry is added last, still under lock_, so the other methods
    // here find the device only once it is complete.
    d->publish();
    context->entries.push_back({d, handle});
    return 0;
}

// Returns true when the caller should tear the stream down (no configuration, or no audio device
// could be made) and false when the stream can go on. lock_ must allow the same thread to take it
// twice, since createAudioDevice locks it again.
bool A2DPProfile::configureMediaChannel(uint16_t handle, uint16_t mtu, Device* device) {
    MutexGuard g(lock_);
    if (!streamConfigs_.find(handle)) return true;
    platform::log::logDefault(a2dpLog(), "MTU for device %{private}s has been changed to %u",
                              describe(device).c_str(), static_cast<unsigned>(mtu));
    // The new MTU has to be stored and applied before createAudioDevice runs, because bitpool,
    // frame count, frame length and packet interval are read from the record, both there and in
    // the branch below.
    streamConfigs_.setRtpFrameLength(handle, mtu);
    streamConfigs_.applyConfiguration(handle);
    const int r = createAudioDevice(handle, device);
    if (r == kDeviceHandleExists) {
        platform::log::logDefault(
            a2dpLog(),
            "A2DP audio device already exists, since mtu size changed, need to reconfigure the "
            "audio device");
        A2DPAudioContext* context = streamConfigs_.getAudioContext(handle);
        A2DPAudioDeviceInterface* d = context ? context->deviceForHandle(handle) : nullptr;
        // The senders stop before the parameters change, so none of them sends with a mix of old
        // and new values. Sending resumes only for a device that has audio buffers, and only after
        // all four values are set.
        dropSenders(context);
        if (d && d->hasAudioBuffers()) {
            d->setRtpInterval(static_cast<int32_t>(streamConfigs_.getPacketInterval(handle)));
            d->setBitpool(static_cast<int32_t>(streamConfigs_.getBitpool(handle)));
            d->setFrameCount(static_cast<int32_t>(streamConfigs_.getFramesPerPacket(handle)));
            d->setFrameLen(static_cast<int32_t>(streamConfigs_.getFrameLength(handle)));
            startSendThread(d, handle);
        }
        return false;
    }
    // A device that could not be made leaves the stream without audio: torn down like a
    // stream without configuration.
    return r != 0;
}

// Takes no lock itself, so the caller has to hold lock_, under which the other methods use the
// entries. A device that is not in the list is left alone, so a repeated call does not close it
// twice.
void A2DPProfile::removeAudioDevice(A2DPAudioContext* context, A2DPAudioDeviceInterface* device) {
    if (!context) return;
    for (auto it = context->entries.begin(); it != context->entries.end(); ++it)
        if (it->device == device) {
            // The entry goes before the close, so a lookup by handle can no longer return a device
            // that is closing. Erasing invalidates the iterator, hence the return straight after.
            context->entries.erase(it);
            device->close();
            return;
        }
}

int A2DPProfile::DelayReportInd(uint16_t handle, OI_UINT8 label, uint16_t delay) {
    MutexGuard g(lock_);
    // An unknown handle yields an all-zero address, which then counts as a stream that is gone. In
    // that case no response is sent from here.
    const BD_ADDR address = streamConfigs_.find(handle) ? streamConfigs_.getAddress(handle) : BD_ADDR{};
    if (isZero(address)) {
        platform::log::logError(a2dpLog(), "A2DP handle is gone within DelayReportInd");
        return 1;
    }
    platform::log::logDefault(
        a2dpLog(), "Received delay report stream request from device %s, delay in 1/10th of milliseconds %d",
        describe(streamConfigs_.getDeviceForHandle(handle)).c_str(), delay);
    // The report counts tenths of a millisecond and the factor 100 turns it into microseconds:
    // 1500 becomes 150000, or 150 ms. The largest report, 65535, gives 6553500, which fits in 32
    // bits.
    streamConfigs_.setDelayReportLatency(handle, static_cast<uint32_t>(delay) * 100);
    A2DPAudioContext* context = streamConfigs_.getAudioContext(handle);
    if (!context) {
        platform::log::logError(a2dpLog(), "A2DPAudioContext not found, not setting new latency.");
    } else if (A2DPAudioDeviceInterface* d = context->deviceForHandle(handle)) {
        // The latency is read back from the record rather than taken from the report, so the
        // device gets the same figure that createAudioDevice would use.
        d->setLatency(static_cast<int32_t>(streamConfigs_.getLatency(handle)));
    } else {
        platform::log::logError(a2dpLog(), "AudioDevice not found, not setting new latency.");
    }
    // The stack lock is taken while lock_ is held; code needing both must keep this order to avoid
    // a deadlock. The response goes out even if no audio device was there to take the latency.
    StackLockGuard stack;
    OI_AVDTP_DelayReportResponse(handle, label, TRUE, 0);
    return 0;
}

int A2DPProfile::setAbsoluteVolumeSupported(const BD_ADDR& address, bool supported) {
    // Called from other queues: the records are read under the profile's lock all the same.
    MutexGuard g(lock_);
    const uint16_t handle = streamConfigs_.find(address) ? streamConfigs_.getHandle(address) : 0;
    if (!handle) {
        platform::log::logError(
            a2dpLog(), "Could not set Absolute Volume because no handle for audio device exists yet");
        return 1;
    }
    // The record is updated first and keeps the flag even without an audio device;
    // createAudioDevice applies it later. That is why a missing context or device is logged but
    // still returns 0.
    streamConfigs_.setAbsoluteVolume(handle, supported);
    A2DPAudioContext* context = streamConfigs_.getAudioContext(handle);
    if (!context) {
        platform::log::logError(a2dpLog(), "No audioContext exists to set absolute volume");
    } else if (A2DPAudioDeviceInterface* d = context->deviceForHandle(handle)) {
        d->setVolumeIsAbsolute(supported);
    } else {
        platform::log::logError(a2dpLog(), "No A2DP AudioDevice exists to set absolute volume");
    }
    return 0;
}

// Carries a volume from the sink to the audio device, the opposite direction to volumeChanged. The
// volume is a fraction, logged as a percentage: 0.5 shows as 50. Nothing is stored in the stream's
// record, and 0 is returned even if no device took it.
int A2DPProfile::setRemoteVolume(const BD_ADDR& address, float volume) {
    MutexGuard g(lock_);
    const uint16_t handle = streamConfigs_.find(address) ? streamConfigs_.getHandle(address) : 0;
    if (!handle) {
        platform::log::logError(
            a2dpLog(), "Could not set Absolute Volume because no handle for audio device exists yet");
        return 1;
    }
    platform::log::logDefault(a2dpLog(), "AVRCP REMOTE DEVICE: Volume set to %f",
                              static_cast<double>(volume * 100));
    if (A2DPAudioContext* context = streamConfigs_.getAudioContext(handle))
        if (A2DPAudioDeviceInterface* d = context->deviceForHandle(handle)) d->setVolumeScalar(volume);
    return 0;
}

namespace {

// The stream's audio device of the device, under the profile's lock: null without a stream
// handle, context or entry.
template <typename Apply>
int applyToStreamDevice(A2DPStreamConfigList& configs, Device* device, const Apply& apply) {
    // Handle 0 stands for no stream. Each missing step returns 1 without calling apply; otherwise
    // apply runs before this returns, so it is covered by the lock_ its caller holds.
    const uint16_t handle = device ? configs.getStreamHandleForDevice(device) : 0;
    if (!handle) return 1;
    A2DPAudioContext* context = configs.getAudioContext(handle);
    A2DPAudioDeviceInterface* d = context ? context->deviceForHandle(handle) : nullptr;
    if (!d) return 1;
    apply(d);
    return 0;
}

}  // namespace

int A2DPProfile::setInEarStatus(Device* device) {
    MutexGuard g(lock_);
    return applyToStreamDevice(streamConfigs_, device, [device](A2DPAudioDeviceInterface* d) { applyEarbudInEarStatus(d, device); });
}

int A2DPProfile::setInEarDetection(Device* device) {
    MutexGuard g(lock_);
    return applyToStreamDevice(streamConfigs_, device, [device](A2DPAudioDeviceInterface* d) { applyEarbudInEarEnabled(d, device); });
}

// The state is passed straight to an open device and not kept here; a device created later gets
// its state from earbudRemoteStreamState instead.
int A2DPProfile::setRemoteStreamState(Device* device, int32_t state) {
    MutexGuard g(lock_);
    return applyToStreamDevice(streamConfigs_, device, [state](A2DPAudioDeviceInterface* d) { d->setRemoteStreamState(state); });
}

void A2DPProfile::volumeChanged(AudioDeviceInterface* device, float volume) {
    MutexGuard g(lock_);
    // A device without an active stream gives handle 0, and its volume change is dropped. The send
    // to the sink is queued, so this method does not hold lock_ across the RemoteClient call.
    const uint16_t handle = activeHandleOf(device, true);
    if (!handle) return;
    Device* sink = streamConfigs_.getDeviceForHandle(handle);
    if (!sink) return;
    // The sink's own volume follows over AVRCP.
    mediaQueue().async([sink, volume] {
        platform::log::logDebug(a2dpLog(), "Sending volume %d", static_cast<int>(volume * 100));
        RemoteClient::instance()->setAbsoluteVolume(sink, volume);
    });
}

void A2DPProfile::deviceChanged(Device* device) {
    if (!device) return;
    // Only the address is carried into the queued block. By the time it runs the stream or the
    // device may have gone, so record, device, handle and audio device are each looked up again
    // under lock_, and the update is dropped if one is missing.
    const BD_ADDR address = device->address();
    mediaQueue().async([this, address] {
        MutexGuard g(lock_);
        if (!streamConfigs_.find(address)) return;
        Device* d =
            DeviceManager::instance() ? DeviceManager::instance()->getDevice(address, false) : nullptr;
        if (!d) return;
        const uint16_t h = streamConfigs_.getStreamHandleForDevice(d);
        if (!h) return;
        A2DPAudioContext* context = streamConfigs_.getAudioContext(h);
        A2DPAudioDeviceInterface* ad = context ? context->deviceForHandle(h) : nullptr;
        if (!ad) return;
        platform::log::logDefault(a2dpLog(), "Device %s name changed to %s", bdAddrToString(address).c_str(),
                                  d->getName().c_str());
        ad->setName(d->getName());
        // The category is refreshed along with the name, since the device type it derives from may
        // have changed too.
        ad->setCategory(static_cast<int32_t>(streamConfigs_.getDeviceType(h)));
    });
}
