#pragma once

// Debug settings with the Phonebook service on, for programs without a settings domain of
// their own (the AT fuzz target, the benchmark).

#include <string>

#include "Server/platform/DebugSettings.h"

class PhonebookOn : public DebugSettings {
  public:
    bool getBool(const std::string& section, const std::string& key, bool& out) override {
        if (section != "ServiceSettings" || key != "phonebook") return DebugSettings::getBool(section, key, out);
        out = true;
        return true;
    }
};
