#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "installation/client/ProvisiaInstallerProtocol.h"
#include "platform/objects/Error.h"
#include "platform/objects/URL.h"
#include "platform/objects/Value.h"

// A client of provisd: one connection, the daemon's delegate messages handed to the handlers
// set here, and each operation called synchronously. Handlers and replies run on the
// connection's queue in the order the daemon sent them, so by the time an operation that
// replies after its messages returns, every progress or enumeration message of it has been
// handled. One object may be used from one thread at a time.
class PVInstallationClient {
  public:
    using ProgressHandler = std::function<void(const platform::Value& progress)>;
    using EnumerateHandler =
        std::function<void(const platform::Value& app, const std::optional<platform::Error>& error)>;
    // What an operation answered: its result value (null for operations that answer only an
    // error) and its error.
    struct Reply {
        platform::Value result;
        std::optional<platform::Error> error;
        bool ok() const { return !error; }
    };

    // Nothing (and a reason) when the service cannot be reached.
    static std::unique_ptr<PVInstallationClient> connect(std::string* error = nullptr);
    ~PVInstallationClient();
    PVInstallationClient(const PVInstallationClient&) = delete;
    PVInstallationClient& operator=(const PVInstallationClient&) = delete;

    // Set before the first call.
    void setProgressHandler(ProgressHandler handler);
    void setEnumerateHandler(EnumerateHandler handler);
    // How many delegate-complete messages the daemon has sent on this connection.
    uint64_t deliveryCompleteCount() const;

    // Any operation of ProvisiaInstallerProtocol by selector, with its arguments.
    Reply call(std::string_view selector, platform::tavel::Arguments arguments);

    Reply installURL(const platform::URL& package, const platform::Value& options = platform::Value());
    Reply uninstallIdentifiers(const std::vector<std::string>& identifiers,
                               const platform::Value& options = platform::Value());
    Reply lookupUninstalled(const platform::Value& options = platform::Value());
    Reply clearUninstalledIdentifiers(const std::vector<std::string>& identifiers,
                                      const platform::Value& options = platform::Value());
    Reply lookupSystemAppState(const platform::Value& options = platform::Value());
    Reply updateSystemAppState(const std::string& identifier, int32_t state);
    Reply fetchInstalledDeveloperApps(const std::string& mountPath);
    Reply fetchInstalledApps(const platform::Value& options = platform::Value());
    Reply enumerateInstalledApps(const platform::Value& options = platform::Value());
    Reply fetchDiskUsage(const std::vector<std::string>& identifiers, const platform::Value& options);
    Reply processRestoredContainer(const std::string& identifier, int32_t contentClass,
                                   const platform::Value& options = platform::Value());
    Reply registerSafeHarbor(const std::string& path, const std::string& identifier, int32_t contentClass,
                             const platform::Value& options = platform::Value());
    Reply removeSafeHarbor(const std::string& identifier, int32_t contentClass,
                           const platform::Value& options = platform::Value());
    Reply listSafeHarbors(int32_t contentClass, const platform::Value& options = platform::Value());
    Reply checkCapabilities(const platform::Value& capabilities, const platform::Value& options = platform::Value());
    Reply updateJubrelMetadata(const std::string& identifier, const std::string& plistData,
                               const platform::Value& options = platform::Value());
    Reply updateAppDataProtection(const platform::Value& options);
    Reply updatePlaceholderMetadata(const std::string& identifier, uint64_t installType, uint64_t failureReason,
                                    const std::optional<platform::Error>& underlyingError, uint64_t failureSource);
    // The result is the bundle metadata record as a dictionary (PVBundleMetadata's fields).
    Reply getAppMetadata(const std::string& identifier);
    Reply snapshotZJApp(const std::string& companionIdentifier, const platform::URL& destination,
                        const platform::Value& options = platform::Value());
    // Asks the daemon to exit; nothing comes back.
    void dieForTesting();

  private:
    struct State;
    PVInstallationClient() = default;
    std::shared_ptr<platform::tavel::ObjectConnection> connection_;
    std::shared_ptr<State> state_;
};

// The calls of the data-migration plug-ins: one connection each.
std::optional<platform::Value> ProvisiaLookupSystemAppState(const platform::Value& options, platform::Error* error);
bool ProvisiaUpdateSystemAppState(const std::string& identifier, int32_t state, platform::Error* error);
bool ProvisiaUpdateContainerDataProtectionForMigratorOnly(const platform::Value& options, platform::Error* error);
