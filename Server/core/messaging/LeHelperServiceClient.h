#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Server/core/apps/LeServices.h"
#include "Server/core/messaging/TavelServiceConnection.h"

constexpr const char* kLeHelperService = "com.zelko.Kavrix.le";
// Who the helper must be (its signing identifier in the registry): its messages store link
// keys, unpair and connect devices, so those of any other process are ignored.
constexpr const char* kLeHelperSigningIdentifier = "com.zelko.Kavrix.le";

// The daemon's permanent link to the local LE helper service, which carries traffic between
// this device and its companion. Every message in either direction is a named message sent
// without a reply. Incoming messages, the interruption and the invalidation run on the LE work
// queue; the outgoing operations only build a message and send it, from any queue.
class LeHelperServiceClient : public TavelServiceConnectionDelegate, public LeConnectionListener {
  public:
    // Created on first use, resumed, and listening to the LE connection manager.
    static LeHelperServiceClient* instance();
    LeHelperServiceClient(std::string serviceName, std::string expectedSigningIdentifier);
    ~LeHelperServiceClient() override;

    // ---- To the helper ----
    void connectOnce(const LeDeviceId& peer);
    void connectAlways(const std::vector<LeDeviceId>& peers);
    void notifyPiconetClock(uint32_t clock, uint32_t phaseClock);
    void requestClassicPairState(const std::string& address);
    void requestStoreClassicLinkKey(const std::string& address, const std::string& name, const uint8_t* key,
                                    size_t keyLength);
    void requestStoreClassicLinkKeyExtended(const std::string& address, const std::string& name, const uint8_t* key,
                                            size_t keyLength, uint32_t serviceMask, uint32_t classOfDevice);
    void storeClassicDeviceSettings(const std::string& address, uint64_t micMode, uint64_t inEarEnable,
                                    uint64_t doubleTapMode, const std::string& name);
    void connectClassicDevice(const std::string& address, bool quickDisconnect);
    void notifyPrimaryBudSide(const std::string& address, uint64_t side);
    void preWarmCertixAccessoryAuth();
    void requestCertixAccessoryAuth(const LeDeviceId& peer);
    void persistServerServices(bool persist);
    void respondClassicPairState(const std::string& address, uint64_t state);
    void respondStoreClassicLinkKey(const std::string& address, uint64_t result);

    // ---- From the helper (on the LE queue) ----
    void messageReceived(const std::string& name, const platform::tavel::Object& arguments) override;
    // What a message asks, once its sender is known to be the helper.
    void handleMessage(const std::string& name, const platform::tavel::Object& arguments);
    void connectionInterrupted() override { connectionRestored(); }
    void connectionInvalidated() override {}
    // The helper came back: re-announce the peers that use its built-in services and ask it to
    // keep its server services while LE links are up.
    void connectionRestored();

    // ---- The LE connection manager's listener ----
    void deviceConnected(const LeDeviceId&) override;
    void deviceDisconnected(const LeDeviceId&, int reason) override;

  private:
    void send(const char* name, platform::tavel::Object arguments);
    bool fromTheHelper(const std::string& name);
    void storeLinkKey(const platform::tavel::Object& args, bool extended);
    void storeDeviceSettings(const platform::tavel::Object& args);
    void connectClassic(const platform::tavel::Object& args);

    std::string expectedSigningIdentifier_;
    std::unique_ptr<TavelServiceConnection> connection_;
};
