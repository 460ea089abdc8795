#include "Server/handsfree/HandsfreeCallState.h"

#include <algorithm>

#include "Server/handsfree/HandsfreeAudioContext.h"

uint8_t HandsfreeCallState::batteryLevel(uint8_t percent) {
    if (percent >= 100) return kMaxLevel;
    return static_cast<uint8_t>(percent / 20 + 1);
}

uint8_t HandsfreeCallState::signalLevel(int32_t bars) {
    return static_cast<uint8_t>(std::clamp<int32_t>(bars, 0, kMaxLevel));
}

HandsfreeDeviceState::HandsfreeDeviceState(Device* device, uint16_t handle, const BD_ADDR& address)
    : device(device), handle(handle), address(address) {}

HandsfreeDeviceState::~HandsfreeDeviceState() = default;
