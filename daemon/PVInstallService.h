#pragma once

#include <memory>
#include <string>

#include "daemon/PVClientConnection.h"
#include "installation/client/ProvisiaInstallerProtocol.h"
#include "platform/tavel/ObjectConnection.h"

// provisd's message service "com.zelko.mobile.provisd": every connection is accepted and
// gets its own client connection serving ProvisiaInstallerProtocol; each operation checks the
// caller's entitlement itself.
namespace PVInstallService {

constexpr const char* kServiceName = ProvisiaInstallerProtocol::kServiceName;

// Test hook: when set, the process ends (status 9) as an installation reaches this step of
// the pipeline (PVInstaller's step names), as if killed there. Set from provisd's command line.
void setExitAtInstallStepForTesting(std::string step);

// The listener delegate.
bool listenerShouldAcceptNewConnection(platform::tavel::ObjectListener& listener,
                                       const std::shared_ptr<platform::tavel::ObjectConnection>& connection);

}  // namespace PVInstallService

// The exported object of one connection. Every operation but install runs to completion on
// the connection's queue; installs wait there for a slot and then run on a global queue.
class PVClientConnectionObject : public platform::tavel::ExportedObject {
  public:
    explicit PVClientConnectionObject(std::shared_ptr<PVClientConnection> client) : client_(std::move(client)) {}
    void invoke(const std::string& selector, platform::tavel::Arguments arguments,
                platform::tavel::ReplyBlock reply) override;

    // Answers an operation as its table entry says: [result, error] or [error], at once or
    // after the delegate messages.
    class Responder {
      public:
        Responder(const ProvisiaInstallerProtocol::Operation* op, std::shared_ptr<PVClientConnection> client,
                  platform::tavel::ReplyBlock reply)
            : op_(op), client_(std::move(client)), reply_(std::move(reply)) {}
        void operator()(platform::Value result, std::optional<platform::Error> error) const;
        void fail(platform::Error error) const { (*this)(platform::Value(), std::move(error)); }
        void done() const { (*this)(platform::Value(), std::nullopt); }

      private:
        const ProvisiaInstallerProtocol::Operation* op_;
        std::shared_ptr<PVClientConnection> client_;
        platform::tavel::ReplyBlock reply_;
    };

  private:
    using Arguments = platform::tavel::Arguments;
    void install(const Arguments& a, const Responder& respond);
    void uninstall(const Arguments& a, const Responder& respond);
    void lookupUninstalled(const Arguments& a, const Responder& respond);
    void clearUninstalled(const Arguments& a, const Responder& respond);
    void lookupSystemAppState(const Arguments& a, const Responder& respond);
    void updateSystemAppState(const Arguments& a, const Responder& respond);
    void fetchInstalledDeveloperApps(const Arguments& a, const Responder& respond);
    void fetchInstalledApps(const Arguments& a, const Responder& respond);
    void enumerateInstalledApps(const Arguments& a, const Responder& respond);
    void fetchDiskUsage(const Arguments& a, const Responder& respond);
    void processRestoredContainer(const Arguments& a, const Responder& respond);
    void registerSafeHarbor(const Arguments& a, const Responder& respond);
    void removeSafeHarbor(const Arguments& a, const Responder& respond);
    void listSafeHarbors(const Arguments& a, const Responder& respond);
    void checkCapabilities(const Arguments& a, const Responder& respond);
    void updateJubrelMetadata(const Arguments& a, const Responder& respond);
    void updateAppDataProtection(const Arguments& a, const Responder& respond);
    void updatePlaceholderMetadata(const Arguments& a, const Responder& respond);
    void getAppMetadata(const Arguments& a, const Responder& respond);
    void snapshotZJApp(const Arguments& a, const Responder& respond);
    void dieForTesting();

    std::shared_ptr<PVClientConnection> client_;
};
