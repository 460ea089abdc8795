/*
 * Passes the base class's audio events on to one delegate, adding the device itself to each call.
 * Property updates and commands from the plug-in are looked at here first: one of each is handled,
 * the rest go to the base class. The delegate pointer is set only at construction and never
 * deleted here, so the delegate must outlive the device's last event; with a null one, events are
 * dropped.
 */
#include "Server/audio/HFPAudioDevice.h"

#include "Server/platform/LogCategories.h"
#include "platform/audio/BluetoothAudioPlugin.h"
#include "platform/log/Log.h"

namespace btaudio = platform::audio::btaudio;

HFPAudioDeviceInterface* HFPAudioDevice::create(HFPAudioDeviceDelegate* delegate) {
    return new HFPAudioDevice(delegate);
}

HFPAudioDevice::HFPAudioDevice(HFPAudioDeviceDelegate* delegate)
    : BTAudioDevice(btaudio::kTransportSCO, telephonyQueue()), delegate_(delegate) {}

void HFPAudioDevice::onAudioStarted() {
    if (delegate_) delegate_->streamWillStart(this);
}

void HFPAudioDevice::onAudioAvailable() {
    if (delegate_) delegate_->audioAvailable(this);
}

void HFPAudioDevice::onDataAvailable() {
    // Can overlap the other hooks, since it runs on a different thread from theirs.
    if (delegate_) delegate_->ioDataAvailable(this);
}

void HFPAudioDevice::onAudioStopped() {
    if (delegate_) delegate_->streamDidStop(this);
}

void HFPAudioDevice::onPluginRestarted() {
    if (delegate_) delegate_->streamReset(this);
}

void HFPAudioDevice::onVolumeChanged(float volume) {
    if (delegate_) delegate_->volumeDidUpdate(this, volume);
}

void HFPAudioDevice::handlePropertyUpdate(const std::string& name, const platform::tavel::Object& value) {
    if (name == kPropertyAllowSCOForTBT) {
        // Stored already (it changed); a value of another kind is not the plug-in's word.
        if (auto allow = value.asBool()) {
            // The test above is for presence of a boolean, so false reaches the delegate too.
            if (delegate_) delegate_->setAllowScoForTBT(this, *allow);
        } else {
            platform::log::logError(logHandle(LogCategory::Audio), "AllowSCOForTBT update that is no boolean");
        }
        return;
    }
    BTAudioDevice::handlePropertyUpdate(name, value);
}

void HFPAudioDevice::handleCommand(int64_t id, const platform::Value& arguments) {
    if (id != btaudio::kMsgSelectScoDataSource) {
        BTAudioDevice::handleCommand(id, arguments);
        return;
    }
    // The codes are u32 four-character codes carried as integers; anything else is absent.
    auto code = [&](const char* key, uint32_t fallback) {
        auto v = arguments.getInt(key);
        // The range is checked before the cast, which would otherwise turn -1 into 0xFFFFFFFF and
        // 0x100000001 into 1.
        return v && *v >= 0 && *v <= 0xFFFFFFFFll ? static_cast<uint32_t>(*v) : fallback;
    };
    const uint32_t source = code(kArgScoDataSource, 0);
    const uint32_t reason = code(kArgScoRouteReason, 0);
    // A rate of 16000 passes unchanged and -1 gives 8000, but an explicit 0 is in range and stays
    // 0.
    const uint32_t rate = code(kArgScoSampleRate, kDefaultSampleRate);
    if (delegate_) delegate_->scoRouteChange(this, source, reason, rate);
}
