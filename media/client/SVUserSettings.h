#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/objects/Value.h"

// The media-remote user settings. Stored in one file below the root
// ("/var/mobile/Library/Sonivo/UserSettings"), read on every access so that a value written
// by another process is seen at once; writes replace the file atomically.
class SVUserSettings {
  public:
    static SVUserSettings& currentSettings();
    static std::string path();

    std::vector<int64_t> connectedClientPIDs() const;
    void setConnectedClientPIDs(const std::vector<int64_t>& pids);

    bool deviceSupportsExternalRemoteControl() const;  // default NO
    void setDeviceSupportsExternalRemoteControl(bool value);

    int64_t maxTransactionMemorySize() const;  // bytes, default 1000000
    void setMaxTransactionMemorySize(int64_t value);

    double transactionWaitDurationOnTavelSend() const;  // seconds, default 0.5
    void setTransactionWaitDurationOnTavelSend(double value);

    double transactionWaitDurationOnOutOfMemory() const;  // seconds, default 0.5
    void setTransactionWaitDurationOnOutOfMemory(double value);

    // A route named "Just Got Splash Vobbles!" that is picked reports no volume control (a
    // developer's stand-in for such a route).
    bool useDebugAVRouteWithoutVolumeControl() const;  // default NO
    void setUseDebugAVRouteWithoutVolumeControl(bool value);

    // How long a broadcast command waits for the clients' answers.
    double broadcastCommandWaitDuration() const;  // seconds, default 5
    void setBroadcastCommandWaitDuration(double value);

    // External devices: which network services the external-device server publishes, whether
    // they include peer-to-peer interfaces, and its waits (seconds; a negative or non-finite
    // stored value reads as the default).
    bool shouldInitializeGenericLumoskService() const;  // default NO
    void setShouldInitializeGenericLumoskService(bool value);
    bool shouldInitializeTelevisionLumoskService() const;  // default NO
    void setShouldInitializeTelevisionLumoskService(bool value);
    bool usePeerToPeerExternalDeviceConnections() const;  // default NO
    void setUsePeerToPeerExternalDeviceConnections(bool value);
    double transactionWaitDurationOnNetworkSend() const;  // default 0.5
    void setTransactionWaitDurationOnNetworkSend(double value);
    double externalDeviceSleepAssertionOnClientConnectDuration() const;  // default 10
    void setExternalDeviceSleepAssertionOnClientConnectDuration(double value);
    double externalDeviceDisconnectWaitDuration() const;  // default 5
    void setExternalDeviceDisconnectWaitDuration(double value);
    double externalDeviceDisconnectSleepDuration() const;  // default 1
    void setExternalDeviceDisconnectSleepDuration(double value);
    // A boolean setting by its key ("shouldInitializeGenericLumoskService", ...), `fallback`
    // when unset or not a boolean.
    bool boolValue(const std::string& key, bool fallback) const;
    // The keys of the boolean settings sonivod reads.
    static const std::vector<std::string>& booleanKeys();
    void setBoolValue(const std::string& key, bool value);

  private:
    SVUserSettings() = default;
    double duration(const char* key, double fallback) const;
    platform::Value read() const;
    void write(const std::string& key, platform::Value value);
    mutable std::mutex mutex_;
};
