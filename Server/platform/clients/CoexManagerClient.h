#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "Server/managers/PowerEventListener.h"
#include "Server/managers/ServiceManager.h"
#include "Server/platform/Chipset.h"
#include "platform/tavel/Connection.h"

// tethrad's side of the wireless coexistence manager (the service "com.zelko.Feldspire"): it
// tells the manager what Bluetooth does (power, classic links, audio, antenna selections)
// and carries out what the manager asks of the controller. The manager's messages change
// power, roles and controller settings, so they are acted on only while the server at the
// other end holds the coexistence entitlement; the check is made per message, against the
// process serving the connection at that moment.
class CoexManagerClient : public ServiceEventListener, public PowerEventListener, public ChipsetEventListener {
  public:
    static constexpr const char* kServiceName = "com.zelko.Feldspire";
    static constexpr const char* kEntitlement = "com.zelko.server.bluetooth.coexistence";
    // The root-owned configuration that says the platform runs a coexistence manager; its
    // key "QRBEnabled" is off unless set.
    static constexpr const char* kConfigurationPath = "/etc/tethrad/Coexistence.plist";

    static CoexManagerClient* instance();
    static CoexManagerClient* createInstance();
    CoexManagerClient();
    ~CoexManagerClient() override;

    virtual void init();
    virtual void shutdown();
    bool isEnabled() const { return enabled_; }

    // Sends {kMessageId, kMessageArgs} without waiting; dropped while disabled.
    void sendMessage(uint64_t id, platform::tavel::Object arguments);

    void serviceEvent(Device* device, uint32_t mask, int event, int result) override;
    virtual void antennaSelectionEvent(int handle, int antenna);
    virtual void powerStateChanged();
    void powerEvent(int32_t, int32_t) override { powerStateChanged(); }
    void coexistenceEvent(int handle, int antenna) override { antennaSelectionEvent(handle, antenna); }

    // One incoming message (on the connection's queue); the entitlement is checked before.
    void dispatchMessage(uint64_t id, const platform::tavel::Object& message);

  private:
    void connect();
    void handleEvent(const std::shared_ptr<platform::tavel::Connection>& connection,
                     const platform::tavel::Object& event);
    void sendLocalDeviceState();
    void sendRegistration();
    void listenToChipset(bool on);

    void setAfhMap(const platform::tavel::Object& args);
    void setLinkQuality(const platform::tavel::Object& args);
    void setAntennaPreference(const platform::tavel::Object& args);
    void setDiversityMaps(const platform::tavel::Object& args);

    std::shared_ptr<platform::queue::Queue> queue_;
    static constexpr uint64_t kFirstReconnectDelayMs = 250;
    static constexpr uint64_t kLongestReconnectDelayMs = 30000;
    bool enabled_ = false;
    uint64_t reconnectDelayMs_ = kFirstReconnectDelayMs;  // on the client's queue only
    // Replaced when the manager went away for good; read by the listeners' threads.
    std::atomic<std::shared_ptr<platform::tavel::Connection>> connection_;
    std::atomic<bool> listeningToChipset_{false};
};

// The session manager's start-up step: creates the client and starts it.
void startCoexManagerClient();
