#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/objects/Value.h"
#include "platform/queue/Queue.h"

// Per built-in app, a state code: 1 installed, 2 removed by the user, 3 and 4 installed with the
// registry's install types 7 and 8. Kept in "SystemAppInstallState.plist"; every access runs on
// one serial queue.
class PVSystemAppState {
  public:
    static PVSystemAppState& sharedList();

    // A copy of the table (callers never hold the live one); with `restore` the table is first
    // replaced by the backed-up copy, and nothing comes back when that was missing or empty.
    std::optional<platform::Value::Dictionary> systemAppStateDictionaryRestoringBackedUpState(bool restore);
    void addIdentifier(const std::string& identifier, uint32_t state);
    void removeIdentifiers(const std::vector<std::string>& identifiers);

    // Forgets the loaded table so that the next access reads the file (tests).
    void _resetForTesting();

  private:
    PVSystemAppState();
    platform::Value::Dictionary& _onQueue_systemAppStateList();
    std::optional<platform::Value::Dictionary> _onQueue_retrieveSystemAppStateRestoringBackedUpState(
        bool restore);
    void _onQueue_setSystemAppStateList(std::optional<platform::Value::Dictionary> list);

    std::shared_ptr<platform::queue::Queue> appStateQueue_;
    std::optional<platform::Value::Dictionary> systemAppStateList_;
};
