#pragma once

#include <memory>
#include <optional>
#include <string>

#include "media/client/SVPairedDevice.h"

// The extended attribute that keeps a file out of backups (value "1").
inline constexpr const char* kSVDExcludedFromBackupAttribute = "user.com.zelko.ExcludedFromBackup";

// Makes sure the device-identifier file exists: created once (with the legacy identifier, else
// a new random UUID), excluded from backups; an existing file takes a legacy identifier over
// when one is given and differs from what it holds. False when the file cannot be written.
bool SVDEnsureDeviceInfoFile(const std::optional<std::string>& legacyIdentifier);

// The device's network identifier: the first non-empty of its Ethernet address, its Wi-Fi
// address data (UTF-8) and its Wi-Fi address; none when the device has none.
std::optional<std::string> SVDCopyDeviceNetworkID();

class SVDDeviceInfoObserver;

class SVDDeviceInfoObserving {
  public:
    virtual ~SVDDeviceInfoObserving() = default;
    virtual void observerDidObserveNewDeviceInfo(SVDDeviceInfoObserver& observer, const SVPairedDevice& info) = 0;
};

// Watches the device name and the management restriction on remote-app pairing and tells its
// delegate the new device info when either changes what clients see. Callbacks run on the
// main queue.
class SVDDeviceInfoObserver : public std::enable_shared_from_this<SVDDeviceInfoObserver> {
  public:
    static std::shared_ptr<SVDDeviceInfoObserver> create();
    ~SVDDeviceInfoObserver();
    SVDDeviceInfoObserver(const SVDDeviceInfoObserver&) = delete;
    SVDDeviceInfoObserver& operator=(const SVDDeviceInfoObserver&) = delete;

    void setDelegate(std::weak_ptr<SVDDeviceInfoObserving> delegate) { delegate_ = std::move(delegate); }
    const SVPairedDevice& deviceInfo() const { return deviceInfo_; }

    // The management service's effective settings changed.
    void effectiveSettingsDidChange();

  private:
    SVDDeviceInfoObserver() = default;
    void deviceInfoDidChange();

    int nameRegistration_ = -1;
    int settingsRegistration_ = -1;
    SVPairedDevice deviceInfo_;
    std::weak_ptr<SVDDeviceInfoObserving> delegate_;
};
