#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "media/client/SVPairedDevice.h"
#include "media/routing/SVDBluetoothClient.h"
#include "platform/dnssd/NetService.h"
#include "platform/streams/Streams.h"

class SVDRemoteControlNetworkService;

class SVDTelevisionServerNetworkServiceDelegate {
  public:
    virtual ~SVDTelevisionServerNetworkServiceDelegate() = default;
    // Called on a background queue, once per accepted connection.
    virtual void connectionBrowser(SVDRemoteControlNetworkService& service,
                                   std::shared_ptr<platform::streams::InputStream> input,
                                   std::shared_ptr<platform::streams::OutputStream> output) = 0;
};

// Publishes one DNS-SD service of a type in "local.", with a TXT record describing this
// device, and hands the connections made to it to its delegate. The service exists from the
// first device info on; a start before that is kept and acted on then. A failed publication
// is retried 30 seconds later, for ever. Runs on the main queue.
class SVDRemoteControlNetworkService : public platform::dnssd::NetServiceDelegate,
                                       public std::enable_shared_from_this<SVDRemoteControlNetworkService> {
  public:
    struct Options {
        std::shared_ptr<platform::dnssd::Responder> responder;  // null: the process's shared one
        std::chrono::milliseconds retryDelay{30000};
        std::function<SVPairedDevice()> currentDeviceInfo;  // null: SVCreateCurrentDeviceInfo
        bool bluetooth = true;  // false: no Bluetooth client (tests without tethrad)
    };

    static std::shared_ptr<SVDRemoteControlNetworkService> initWithNetServiceType(const std::string& type);
    static std::shared_ptr<SVDRemoteControlNetworkService> initWithNetServiceType(const std::string& type,
                                                                                  Options options);
    ~SVDRemoteControlNetworkService() override;

    void start();
    void stop();

    void setDelegate(std::weak_ptr<SVDTelevisionServerNetworkServiceDelegate> delegate) {
        delegate_ = std::move(delegate);
    }
    const std::string& netServiceType() const { return netServiceType_; }
    const std::optional<std::vector<uint8_t>>& lastKnownBluetoothAddress() const {
        return lastKnownBluetoothAddress_;
    }
    void setLastKnownBluetoothAddress(std::optional<std::vector<uint8_t>> address) {
        lastKnownBluetoothAddress_ = std::move(address);
    }
    std::string description() const;
    // The DNS-SD service, none until the first device info (and between a failure and its
    // retry).
    std::shared_ptr<platform::dnssd::NetService> netService() const { return networkService_; }
    bool isStarted() const { return started_; }
    // Publications that failed so far (each one retried).
    unsigned failureCount() const { return failures_; }

    // The Bluetooth client's report of a new local address.
    void bluetoothAddressDidChange(const std::vector<uint8_t>& address);

    // The seven TXT entries of a device info, with `bluetoothAddress` as its address.
    static platform::dnssd::TXTEntries txtEntries(
        const SVPairedDevice& info, const std::optional<std::vector<uint8_t>>& bluetoothAddress);

    // platform::dnssd::NetServiceDelegate
    void netServiceDidPublish(platform::dnssd::NetService& service) override;
    void netServiceDidNotPublish(platform::dnssd::NetService& service, const platform::Value& error) override;
    void netServiceDidAcceptConnection(platform::dnssd::NetService& service,
                                       platform::streams::StreamPair pair) override;

  private:
    SVDRemoteControlNetworkService(std::string type, Options options);
    void setUp();
    void initializeLumoskServiceWithDeviceInfo(const SVPairedDevice& info);
    void txtDataChanged();
    void txtDataChangedWithDeviceInfo(const std::optional<SVPairedDevice>& info);
    void publish();

    const std::string netServiceType_;
    const Options options_;
    std::shared_ptr<SVDBluetoothClient> bluetoothClient_;
    std::shared_ptr<platform::dnssd::NetService> networkService_;
    bool started_ = false;
    unsigned failures_ = 0;
    std::weak_ptr<SVDTelevisionServerNetworkServiceDelegate> delegate_;
    std::optional<std::vector<uint8_t>> lastKnownBluetoothAddress_;
    uint64_t deviceInfoObserver_ = 0;
    int restrictionObserver_ = -1;
};
