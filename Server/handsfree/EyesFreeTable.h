#pragma once

// The hands-free devices that announced voice-assistant support, with the eyes-free mode and
// the assistant audio state each reports; it tells every one of them when the assistant's
// availability changes.

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "Server/core/Locks.h"
#include "Server/managers/SystemMonitor.h"

class Device;

class EyesFreeTable : public KaluListener {
  public:
    // Sends an unsolicited result to a device's hands-free link.
    using Sender = std::function<void(Device*, const std::string&)>;

    static EyesFreeTable* instance();
    // The daemon's table when it was created, else null (a link that goes needs no table made).
    static EyesFreeTable* existing();
    // A table of its own that sends through `sender` (tests); it listens as the daemon's does.
    explicit EyesFreeTable(Sender sender);
    ~EyesFreeTable() override;
    EyesFreeTable(const EyesFreeTable&) = delete;
    EyesFreeTable& operator=(const EyesFreeTable&) = delete;

    // 0 when the assistant's availability cannot be read (nothing added), else 1 available or
    // 2 not available, with an entry for the device (kept when it has one).
    int addDevice(Device* device);
    void setEyesFreeMode(Device* device, int32_t value);
    void setAudioState(Device* device, int32_t value);
    int32_t getEyesFreeMode(Device* device);
    int32_t getAudioState(Device* device);
    bool contains(Device* device);
    void removeDevice(Device* device);

    void onAvailabilityChanged(bool available);
    void kaluChanged(bool enabled) override { onAvailabilityChanged(enabled); }

  private:
    struct Entry {
        int32_t eyesFreeMode = 0;
        int32_t audioState = 0;
    };
    RecursiveMutex lock_;
    std::map<Device*, Entry> entries_;
    Sender sender_;
};
