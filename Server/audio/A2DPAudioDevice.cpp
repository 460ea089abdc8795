/*
 * Passes each plug-in event to the listener given at construction, if there is one, with the
 * device itself as the sender, and keeps the flag that isAudioStarted reports.
 */
#include "Server/audio/A2DPAudioDevice.h"

#include "platform/audio/BluetoothAudioPlugin.h"

A2DPAudioDeviceInterface* A2DPAudioDevice::create(BTAudioDeviceListener* listener) {
    return new A2DPAudioDevice(listener);
}

A2DPAudioDevice::A2DPAudioDevice(BTAudioDeviceListener* listener)
    : BTAudioDevice(platform::audio::btaudio::kTransportACL, mediaQueue()), listener_(listener) {}

void A2DPAudioDevice::onAudioStarted() {
    if (listener_) listener_->audioStarted(this);
}

void A2DPAudioDevice::onAudioAvailable() {
    // Set before the call, so isAudioStarted is already true inside audioAvailable.
    audioStarted_ = true;
    if (listener_) listener_->audioAvailable(this);
}

void A2DPAudioDevice::onDataAvailable() {
    if (listener_) listener_->dataAvailable(this);
}

void A2DPAudioDevice::onAudioStopped() {
    if (listener_) listener_->audioStopped(this);
    // Cleared last, so the flag still holds its old value inside audioStopped.
    audioStarted_ = false;
}

void A2DPAudioDevice::onVolumeChanged(float volume) {
    if (listener_) listener_->volumeChanged(this, volume);
}

void A2DPAudioDevice::onPluginRestarted() {
    if (listener_) listener_->pluginRestarted(this);
}
