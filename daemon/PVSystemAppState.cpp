#include "daemon/PVSystemAppState.h"

#include "daemon/PVDictionaryFile.h"
#include "installation/lib/PVGlobalConfiguration.h"
#include "installation/lib/PVLogging.h"

using platform::Value;

PVSystemAppState::PVSystemAppState()
    : appStateQueue_(platform::queue::Queue::createSerial("com.zelko.Provisia.SystemAppStateQueue")) {}

PVSystemAppState& PVSystemAppState::sharedList() {
    static PVSystemAppState* list = new PVSystemAppState;
    return *list;
}

Value::Dictionary& PVSystemAppState::_onQueue_systemAppStateList() {
    if (!systemAppStateList_) {
        systemAppStateList_ =
            PVDictionaryFile::read(PVGlobalConfiguration::sharedInstance().systemAppInstallStateFilePath())
                .value_or(Value::Dictionary{});
    }
    return *systemAppStateList_;
}

void PVSystemAppState::_onQueue_setSystemAppStateList(std::optional<Value::Dictionary> list) {
    if (list && list->empty()) list.reset();
    systemAppStateList_ = std::move(list);
    PVDictionaryFile::store(PVGlobalConfiguration::sharedInstance().systemAppInstallStateFilePath(),
                            systemAppStateList_, "Failed to write system app install state");
}

std::optional<Value::Dictionary> PVSystemAppState::_onQueue_retrieveSystemAppStateRestoringBackedUpState(
    bool restore) {
    if (!restore) return _onQueue_systemAppStateList();
    auto backup =
        PVDictionaryFile::read(PVGlobalConfiguration::sharedInstance().backupSystemAppInstallStateFilePath());
    Value shown = backup ? Value(*backup) : Value();
    PVLOG_NOTICE("Restoring backed up system app state following a restore: %@", &shown);
    _onQueue_setSystemAppStateList(std::move(backup));
    // No backup (or an empty one) leaves no state recorded, which is an answer, not a failure.
    return systemAppStateList_.value_or(Value::Dictionary{});
}

std::optional<Value::Dictionary> PVSystemAppState::systemAppStateDictionaryRestoringBackedUpState(
    bool restore) {
    std::optional<Value::Dictionary> out;
    appStateQueue_->sync([&] { out = _onQueue_retrieveSystemAppStateRestoringBackedUpState(restore); });
    return out;
}

void PVSystemAppState::addIdentifier(const std::string& identifier, uint32_t state) {
    appStateQueue_->sync([&] {
        auto& table = _onQueue_systemAppStateList();
        auto it = table.find(identifier);
        uint64_t current = it == table.end() ? 0 : it->second.asUInt().value_or(0);
        if (current == state) return;
        Value::Dictionary changed = table;
        changed.insert_or_assign(identifier, Value(state));
        _onQueue_setSystemAppStateList(std::move(changed));
    });
}

void PVSystemAppState::removeIdentifiers(const std::vector<std::string>& identifiers) {
    appStateQueue_->sync([&] {
        Value::Dictionary changed = _onQueue_systemAppStateList();
        size_t before = changed.size();
        for (const auto& id : identifiers) changed.erase(id);
        if (changed.size() != before) _onQueue_setSystemAppStateList(std::move(changed));
    });
}

void PVSystemAppState::_resetForTesting() {
    appStateQueue_->sync([&] { systemAppStateList_.reset(); });
}
