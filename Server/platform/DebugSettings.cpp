#include "Server/platform/DebugSettings.h"

#include <cctype>

#include "Server/platform/Replaceable.h"
#include "platform/prefs/Preferences.h"

DebugSettings* makeDefaultDebugSettings() {
    return new DebugSettings();
}

DebugSettings* DebugSettings::instance() {
    return Replaceable<DebugSettings, makeDefaultDebugSettings>::get();
}

void DebugSettings::install(DebugSettings* settings) {
    Replaceable<DebugSettings, makeDefaultDebugSettings>::install(settings);
}

void DebugSettings::reload() {
    platform::prefs::Domain domain(kDomain);
    platform::prefs::synchronize(domain);
    auto values = platform::prefs::copyDomain(domain);
    std::lock_guard<std::mutex> lock(m_);
    values_ = std::move(values);
    loaded_ = true;
}

std::optional<platform::Value> DebugSettings::lookup(const std::string& section, const std::string& key) {
    {
        std::lock_guard<std::mutex> lock(m_);
        if (!loaded_) {
            values_ = platform::prefs::copyDomain(platform::prefs::Domain(kDomain));
            loaded_ = true;
        }
        auto s = values_.find(section);
        if (s == values_.end() || !s->second.isDictionary()) return std::nullopt;
        auto k = s->second.asDictionary()->find(key);
        if (k == s->second.asDictionary()->end()) return std::nullopt;
        return k->second;
    }
}

bool DebugSettings::getBool(const std::string& section, const std::string& key, bool& out) {
    auto v = lookup(section, key);
    if (!v) return false;
    if (auto b = v->asBool(); b && v->isBool()) {
        out = *b;
        return true;
    }
    if (v->isNumber()) {
        out = v->asDouble().value_or(0) != 0;
        return true;
    }
    if (const std::string* s = v->asString()) {
        std::string u;
        for (char c : *s) u.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
        if (u == "TRUE" || u == "YES") {
            out = true;
            return true;
        }
        if (u == "FALSE" || u == "NO") {
            out = false;
            return true;
        }
    }
    return false;
}

bool DebugSettings::getInt(const std::string& section, const std::string& key, int64_t& out) {
    auto v = lookup(section, key);
    if (!v || !v->isNumber()) return false;
    if (auto i = v->asInt()) {
        out = *i;
        return true;
    }
    out = static_cast<int64_t>(v->asDouble().value_or(0));
    return true;
}
