#pragma once

#include <cstdint>

#include "Server/audio/BTAudioDevice.h"
#include "Server/core/PeerSlots.h"

class Device;

// What the earbud profile knows of a device's buds, read by the audio profiles for their audio
// devices. The earbud profile sits above them, so it installs these at start-up; until then no
// device supports in-ear detection.
struct EarbudStateSource {
    bool (*supportsInEarDetection)(Device*) = nullptr;
    bool (*isInEarDetectionEnabled)(Device*) = nullptr;
    uint8_t (*primaryInEarStatus)(Device*) = nullptr;
    uint8_t (*secondaryInEarStatus)(Device*) = nullptr;
    uint8_t (*primaryBudSide)(Device*) = nullptr;
    uint8_t (*remoteStreamState)(Device*) = nullptr;
    void forEachSlot(const SlotVisitor& visit) const {
        visit("supportsInEarDetection", supportsInEarDetection != nullptr);
        visit("isInEarDetectionEnabled", isInEarDetectionEnabled != nullptr);
        visit("primaryInEarStatus", primaryInEarStatus != nullptr);
        visit("secondaryInEarStatus", secondaryInEarStatus != nullptr);
        visit("primaryBudSide", primaryBudSide != nullptr);
        visit("remoteStreamState", remoteStreamState != nullptr);
    }
};
void setEarbudStateSource(const EarbudStateSource& source);
EarbudStateSource earbudStateSource();

bool earbudSupportsInEarDetection(Device* device);
// The buds' in-ear states, primary side and the device's fixed microphone role.
void applyEarbudInEarStatus(AudioDeviceInterface* audio, Device* device);
void applyEarbudInEarEnabled(AudioDeviceInterface* audio, Device* device);
uint8_t earbudRemoteStreamState(Device* device);
