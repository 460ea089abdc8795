#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "installation/lib/PVContainer.h"
#include "platform/objects/Error.h"
#include "platform/objects/Value.h"

class PVClientConnection;

// Carries out one uninstall request: whole apps, only their user data, only placeholders, or
// only the parallel placeholder beside a built-in app, as the options say. Progress goes to
// the client; begin and end of each identifier go to the transaction log; removed apps leave
// the lists and keychain references, and their containers go through the notifier.
class PVUninstaller {
  public:
    PVUninstaller(std::vector<std::string> identifiers, platform::Value options,
                  std::shared_ptr<PVClientConnection> client);
    static std::unique_ptr<PVUninstaller> uninstallerForIdentifiers(std::vector<std::string> identifiers,
                                                                     platform::Value options,
                                                                     std::shared_ptr<PVClientConnection> client);

    // False only for an illegal option combination or when every identifier failed (the
    // first failure).
    bool performUninstallationWithError(platform::Error* error);
    const platform::Value& receipt() const { return receipt_; }
    uint32_t percentComplete() const { return percentComplete_; }

    bool _uninstallUserStuffForIdentifier(const std::string& identifier, platform::Error* error);
    std::optional<std::vector<platform::Value>> _uninstallBundleWithIdentifier(const std::string& identifier,
                                                                               platform::Error* error);

  private:
    void _fireCallbackWithStatus(const std::string& status, uint32_t percent);
    // One identifier; its failure, if any.
    std::optional<platform::Error> _uninstallIdentifier(const std::string& identifier,
                                                        const std::set<std::string>& builtIn,
                                                        std::vector<platform::Value>& removed);

    std::vector<std::string> identifiers_;
    platform::Value options_;
    std::shared_ptr<PVClientConnection> client_;
    uint32_t percentComplete_ = 0;
    platform::Value receipt_;
};

// Has the container manager delete containers in one batch and then answers; the daemon is
// kept from idling out meanwhile.
class PVUninstallNotifier {
  public:
    explicit PVUninstallNotifier(std::vector<std::shared_ptr<PVContainer>> removals) : removals_(std::move(removals)) {}
    void performRemovalWithCompletionBlock(std::function<void(const std::optional<platform::Error>&)> completion);

  private:
    std::vector<std::shared_ptr<PVContainer>> removals_;
};
