#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "Server/core/MetricEvent.h"
#include "Server/managers/PowerEventListener.h"
#include "Server/managers/ServiceManager.h"
#include "Server/pairing/PairingEvents.h"
#include "Server/platform/clients/MetricRecords.h"
#include "platform/metrics/Metrics.h"

class Device;

// The daemon's one link to the wireless metrics service. Other components hand it what
// happened; it builds the record, stamps it and submits it. Nothing waits on a metric or
// fails because of one: while the service is not connected (before init, after shutdown)
// every operation returns at once and nothing is built.
//
// Takes no lock: the connection is a shared handle swapped atomically, so an operation on
// another thread keeps the connection it read alive until it is done with it.
class Metrics : public PowerEventListener, public ServiceEventListener, public PairingEventListener {
  public:
    static constexpr uint32_t kComponent = 11;

    static Metrics* instance();
    static Metrics* createInstance();
    // A manager of its own (tests); the daemon's is instance().
    Metrics() = default;
    ~Metrics() override = default;

    virtual void init();
    virtual void shutdown();
    bool isConnected() const { return connection_.load() != nullptr; }

    virtual void submitMetricEvent(const MetricEvent& event);
    virtual void submitHxlpMetric(const HXLPMetricRecord& record);
    // text and script may be null (their fields are then left out).
    virtual void submitHardwareFailure(const char* text, int32_t result, const char* script);
    virtual void submitA2dpLinkInfo(const A2dpLinkStatistics& statistics);
    virtual void submitHfpLinkInfo(const HfpLinkStatistics& statistics);
    virtual void submitFirmwareError(uint32_t kind, uint32_t detail);
    virtual void submitQuaspPairingEvent(uint32_t event);
    virtual void submitQuaspPairingCount(uint32_t event, uint64_t count);
    virtual void submitQobLinkInfo(const LinkInfoMetricRecord& report);

    virtual void powerStateChanged();
    void powerEvent(int32_t, int32_t) override { powerStateChanged(); }
    void pairingComplete(Device* device, int32_t result) override;
    void deviceUnpaired(Device* device, int32_t result) override;
    void serviceEvent(Device* device, uint32_t mask, int event, int result) override;

    static std::string classifyDeviceByName(const std::string& name) { return ::classifyDeviceByName(name); }
    static uint32_t productIdOfOwnDevice(Device* device);
    // What the records take of a classic device.
    static ClassicDeviceFacts factsOf(Device* device);

  private:
    std::shared_ptr<platform::metrics::ServerConnection> connection() const { return connection_.load(); }
    // A container for `identifier`, or null while not connected.
    static std::unique_ptr<platform::metrics::MetricContainer> container(
        const std::shared_ptr<platform::metrics::ServerConnection>& connection, uint32_t identifier);
    template <typename Record, typename Build>
    void submit(Build build);
    void submitPowerState();
    void submitPairedDevices();

    std::atomic<std::shared_ptr<platform::metrics::ServerConnection>> connection_;
};
