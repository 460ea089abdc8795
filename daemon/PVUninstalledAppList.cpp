#include "daemon/PVUninstalledAppList.h"

#include <sys/stat.h>

#include <ctime>

#include "daemon/PVDictionaryFile.h"
#include "installation/lib/PVGlobalConfiguration.h"
#include "platform/objects/Date.h"
#include "platform/paths/paths.h"

using platform::Value;

PVUninstalledAppList::PVUninstalledAppList()
    : listQueue_(platform::queue::Queue::createSerial("com.zelko.Provisia.UninstalledAppListQueue")) {}

PVUninstalledAppList& PVUninstalledAppList::sharedList() {
    static PVUninstalledAppList* list = new PVUninstalledAppList;
    return *list;
}

platform::URL PVUninstalledAppList::_mapPath() {
    return PVGlobalConfiguration::sharedInstance().dataDirectory().appendingPathComponent(
        "UninstalledApplications.plist");
}

bool PVUninstalledAppList::_applicationSyncInUse() {
    struct stat st {};
    if (lstat(platform::paths::resolve("/var/mobile/Library/ApplicationSync").c_str(), &st) != 0)
        return false;
    return st.st_mtime > time(nullptr) - 31536000;
}

Value::Dictionary& PVUninstalledAppList::_onQueue_uninstalledList() {
    if (!uninstalledList_)
        uninstalledList_ = PVDictionaryFile::read(_mapPath()).value_or(Value::Dictionary{});
    return *uninstalledList_;
}

void PVUninstalledAppList::_onQueue_setUninstalledList(std::optional<Value::Dictionary> list) {
    if (list && list->empty()) list.reset();
    uninstalledList_ = std::move(list);
    PVDictionaryFile::store(_mapPath(), uninstalledList_, "Failed to write uninstalled list");
}

Value::Dictionary PVUninstalledAppList::uninstalledDictionary() {
    Value::Dictionary out;
    listQueue_->sync([&] { out = _onQueue_uninstalledList(); });
    return out;
}

void PVUninstalledAppList::addIdentifier(const std::string& identifier) {
    if (!_applicationSyncInUse()) return;
    listQueue_->sync([&] {
        Value::Dictionary changed = _onQueue_uninstalledList();
        changed.insert_or_assign(identifier, Value(platform::Date::now()));
        _onQueue_setUninstalledList(std::move(changed));
    });
}

void PVUninstalledAppList::removeIdentifiers(const std::vector<std::string>& identifiers) {
    listQueue_->sync([&] {
        Value::Dictionary changed = _onQueue_uninstalledList();
        for (const auto& id : identifiers) changed.erase(id);
        _onQueue_setUninstalledList(std::move(changed));
    });
}

void PVUninstalledAppList::preflightUninstalledMap() {
    if (!_applicationSyncInUse()) PVDictionaryFile::remove(_mapPath());
}

void PVUninstalledAppList::_resetForTesting() {
    listQueue_->sync([&] { uninstalledList_.reset(); });
}
