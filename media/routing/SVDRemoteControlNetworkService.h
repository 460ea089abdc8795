#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "media/client/SVPairedDevice.h"
#include "media/routing/SVDBluetoothClient.h"
#include "platform/dnssd/NetService.h"
#include "platform/streams/Streams.h"

namespace platform::queue {
class Queue;
}

class SVDRemoteControlNetworkService;

class SVDTelevisionServerNetworkServiceDelegate {
  public:
    virtual ~SVDTelevisionServerNetworkServiceDelegate() = default;
    // Called on the accept gate's serial queue, once per accepted connection.
    virtual void connectionBrowser(SVDRemoteControlNetworkService& service,
                                   std::shared_ptr<platform::streams::InputStream> input,
                                   std::shared_ptr<platform::streams::OutputStream> output) = 0;
    // How many more network connections it would take now; asked on the listener's thread
    // before any work is queued for a connection.
    virtual size_t networkConnectionRoom() { return SIZE_MAX; }
};

// What the network services take on for connections whose remotes have not said who they
// are: accept work waiting to run is bounded, and each source address has a budget of
// connections that refills with time. A connection beyond either is closed at the listener,
// before any work is queued for it, and costs at most one log line (turn-aways are logged at
// most once a second, with the count of those not logged). The accept work runs on one
// serial queue, so a flood holds no more than one pool thread.
class SVDNetworkAcceptGate : public std::enable_shared_from_this<SVDNetworkAcceptGate> {
  public:
    struct Limits {
        size_t maxPending = 4;      // accept work queued and not yet run
        double burst = 8;           // connections a source may open at once
        double perSecond = 2;       // and then on average
        size_t maxSources = 1024;   // addresses whose budget is remembered
    };
    struct Counts {
        uint64_t seen = 0;        // connections the listener handed over
        uint64_t turnedAway = 0;  // of them closed at the listener
        size_t pending = 0;       // accept work queued, not yet run
        size_t peakPending = 0;   // the most there ever were
        size_t heldBack = 0;      // sources whose budget is spent
    };

    explicit SVDNetworkAcceptGate(Limits limits);
    SVDNetworkAcceptGate() : SVDNetworkAcceptGate(Limits{}) {}
    const Limits& limits() const { return limits_; }
    // Takes the connection from `peer` ("address:port") or closes it. `work` runs on the
    // gate's queue when taken; `room` is what the receiving side would still take.
    bool admit(const std::string& peer, size_t room, platform::streams::StreamPair& pair,
               std::function<void(platform::streams::StreamPair)> work);
    Counts counts() const;

  private:
    struct Budget {
        double tokens;
        std::chrono::steady_clock::time_point at;
    };
    const char* refusal(const std::string& source, size_t room, std::chrono::steady_clock::time_point now);
    void refill(Budget& budget, std::chrono::steady_clock::time_point now) const;
    void forgetSources(std::chrono::steady_clock::time_point now);

    const Limits limits_;
    const std::shared_ptr<platform::queue::Queue> queue_;
    mutable std::mutex mutex_;
    std::map<std::string, Budget> sources_;
    Counts counts_;
    std::chrono::steady_clock::time_point lastLogged_{};
    uint64_t unlogged_ = 0;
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
        // Shared by services that should share one budget; null: one of its own.
        std::shared_ptr<SVDNetworkAcceptGate> acceptGate;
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
    const std::shared_ptr<SVDNetworkAcceptGate>& acceptGate() const { return acceptGate_; }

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
    const std::shared_ptr<SVDNetworkAcceptGate> acceptGate_;
    std::shared_ptr<SVDBluetoothClient> bluetoothClient_;
    std::shared_ptr<platform::dnssd::NetService> networkService_;
    bool started_ = false;
    unsigned failures_ = 0;
    std::weak_ptr<SVDTelevisionServerNetworkServiceDelegate> delegate_;
    std::optional<std::vector<uint8_t>> lastKnownBluetoothAddress_;
    uint64_t deviceInfoObserver_ = 0;
    int restrictionObserver_ = -1;
};
