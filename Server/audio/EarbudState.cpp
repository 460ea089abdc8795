/*
 * Keeps one process-wide table of functions and answers in-ear queries through it. Each query
 * copies the table under the lock and calls through the copy after unlocking, so an installed
 * function may itself read or replace the table without deadlock.
 */
#include "Server/audio/EarbudState.h"

#include <mutex>

#include "Server/managers/Device.h"

namespace {

std::mutex g_lock;
EarbudStateSource g_source;

EarbudStateSource copy() {
    std::lock_guard<std::mutex> g(g_lock);
    return g_source;
}

}  // namespace

void setEarbudStateSource(const EarbudStateSource& source) {
    std::lock_guard<std::mutex> g(g_lock);
    g_source = source;
}

EarbudStateSource earbudStateSource() {
    return copy();
}

bool earbudSupportsInEarDetection(Device* device) {
    const EarbudStateSource s = copy();
    return device && s.supportsInEarDetection && s.supportsInEarDetection(device);
}

void applyEarbudInEarStatus(AudioDeviceInterface* audio, Device* device) {
    const EarbudStateSource s = copy();
    if (!audio || !device) return;
    // A value whose function is not installed is skipped, not sent as zero.
    if (s.primaryInEarStatus) audio->setInEarStatusPrimary(s.primaryInEarStatus(device));
    if (s.secondaryInEarStatus) audio->setInEarStatusSecondary(s.secondaryInEarStatus(device));
    if (s.primaryBudSide) audio->setPrimaryBudSide(s.primaryBudSide(device));
    // Needs no installed function. The mask keeps the low byte: 0x0102 is sent as 2.
    audio->setFixedMicRole(static_cast<int32_t>(device->getMicMode() & 0xFF));
}

void applyEarbudInEarEnabled(AudioDeviceInterface* audio, Device* device) {
    const EarbudStateSource s = copy();
    if (audio && device && s.isInEarDetectionEnabled) audio->setInEarEnabled(s.isInEarDetectionEnabled(device));
}

uint8_t earbudRemoteStreamState(Device* device) {
    const EarbudStateSource s = copy();
    // Zero also stands for a null device or missing function.
    return device && s.remoteStreamState ? s.remoteStreamState(device) : 0;
}
