#include "platform/telephony/CallObserver.h"

#include <map>
#include <mutex>

#include "platform/notify/Notify.h"
#include "platform/paths/paths.h"
#include "platform/plist/PropertyList.h"

namespace platform::telephony {

namespace {

std::vector<Call> readCalls() {
    std::vector<Call> calls;
    auto value = platform::plist::readFile(CallObserver::path());
    if (!value || !value->isArray()) return calls;
    for (const auto& item : *value->asArray()) {
        const std::string* uuid = item.getString("UUID");
        if (!uuid) continue;
        calls.push_back(Call{*uuid, item.getBool("HasEnded").value_or(false)});
    }
    return calls;
}

}  // namespace

struct CallObserver::State {
    std::mutex m;
    std::map<std::string, bool> known;
    ChangeHandler handler;
};

std::string CallObserver::path() {
    return platform::paths::resolve("/var/run/telephony/Calls.plist");
}

CallObserver::CallObserver(std::shared_ptr<platform::queue::Queue> queue, ChangeHandler handler)
    : state_(std::make_shared<State>()) {
    state_->handler = std::move(handler);
    for (const auto& c : readCalls()) state_->known[c.uuid] = c.hasEnded;
    std::weak_ptr<State> weak = state_;
    platform::notify::registerDispatch(kChangedNotification, token_, std::move(queue), [weak](int) {
        auto s = weak.lock();
        if (!s) return;
        std::vector<Call> changed;
        {
            std::lock_guard<std::mutex> lock(s->m);
            for (const auto& c : readCalls()) {
                auto it = s->known.find(c.uuid);
                if (it == s->known.end() || it->second != c.hasEnded) changed.push_back(c);
                s->known[c.uuid] = c.hasEnded;
            }
        }
        if (s->handler)
            for (const auto& c : changed) s->handler(c);
    });
}

CallObserver::~CallObserver() {
    if (token_ >= 0) platform::notify::cancel(token_);
}

std::vector<Call> CallObserver::calls() const {
    return readCalls();
}

bool CallObserver::publishCalls(const std::vector<Call>& calls) {
    platform::Value::Array items;
    for (const auto& c : calls)
        items.push_back(platform::Value::dictionary({{"UUID", c.uuid}, {"HasEnded", c.hasEnded}}));
    std::string p = path();
    platform::paths::makeDirectories(p.substr(0, p.rfind('/')), 0755);
    if (!platform::plist::writeFile(p, platform::Value(std::move(items)), platform::plist::Format::XML))
        return false;
    platform::notify::post(kChangedNotification);
    return true;
}

}  // namespace platform::telephony
