#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>

#include "Server/accessory/BTAppInteraction.h"
#include "Server/core/apps/LeServices.h"

class Session;

// The LE side's one point of contact with the app services: it keeps which sessions belong to
// which app, turns a session into its app's bundle identifier for BTAppInteraction, and hands
// what BTAppInteraction hears back to the application manager on the LE queue, per session.
// Its alerts go to BTAppInteraction, which shows them through the system dialog service.
class AppInteraction : public AppInteractionApi, public AppInteractionListener {
  public:
    static AppInteraction* instance();
    AppInteraction();
    ~AppInteraction() override;
    AppInteraction(const AppInteraction&) = delete;
    AppInteraction& operator=(const AppInteraction&) = delete;

    // AppInteractionApi.
    void registerApplication(Session* session, const std::string& bundle, int pid) override;
    void unregisterApplication(Session* session, const std::string& bundle) override;
    void updateApplicationState(int pid) override;
    int applicationStateForProcess(Session* session) override;
    void takeAssertionForProcess(Session* session, int seconds) override;
    void launchApplication(const std::string& bundle) override;
    void launchApplicationForRestoration(const std::string& bundle, const std::vector<std::string>& centrals,
                                         const std::vector<std::string>& peripherals) override;
    void setCentralBackgroundingSupported(Session* session) override;
    void setPeripheralBackgroundingSupported(Session* session) override;
    void showPowerAlert(Session* session) override;
    void showPowerAlertForBundle(const std::string& bundle) override;
    void showAppLaunchAlert(Session* session, const LeDeviceId& device, int type) override;
    void cancelAppLaunchAlert(Session* session) override;
    void showPairingAlert(Session* session, const LeDeviceId* device, int type, uint32_t passkey) override;
    void cancelPairingAlert(const LeDeviceId& device) override;

    bool isBackgroundingSupported(Session* session, bool central);
    void statedump();
    // Shows the head of the pairing queue.
    void showNextPairingAlert();
    // The stack's problem-report request: asks the user and opens the report form (blocks).
    void tapToFixlog(int type, const std::string& reason, const std::string& componentId,
                     const std::string& componentName, const std::string& componentVersion);

    // AppInteractionListener: on the root queue; the application manager hears on the LE queue.
    void applicationStateChanged(const std::string& bundleIdentifier, int state) override;
    void applicationLaunched(const std::string& bundleIdentifier) override;
    void applicationTerminated(const std::string& bundleIdentifier, int reason) override;
    void pairingRequestPending(const std::array<uint8_t, 16>& device) override;

    // Forgets every registration (tests).
    void resetForTesting();

  private:
    // The bundle identifier of the session's app; empty for a session no app registered.
    std::string bundleOf(Session* session);
    template <typename Call>
    void forEachSession(const std::string& bundleIdentifier, Call call);

    std::recursive_mutex m_;
    std::map<std::string, std::set<Session*>> registry_;
};

// Makes the facade the LE side's app interaction and the stack's problem-report prompt
// (tethrad start-up).
void installAppInteractionComponent();
