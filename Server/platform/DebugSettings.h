#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/objects/Value.h"

// Typed lookups in the debug preference domain "com.zelko.Harbolt.debug": a dictionary of
// sections, each a dictionary of keys. The controller-diagnostics component may install its
// own object; the default reads the domain and keeps it until reload().
class DebugSettings {
  public:
    static constexpr const char* kDomain = "com.zelko.Harbolt.debug";

    static DebugSettings* instance();
    // Replaces the process-wide object (the diagnostics component, tests). Not owned
    // elsewhere; never destroyed while the daemon runs.
    static void install(DebugSettings* settings);

    virtual ~DebugSettings() = default;
    virtual void reload();
    // True (with the value) when the key is present. Booleans, numbers and the strings
    // TRUE, YES, FALSE, NO count as booleans.
    virtual bool getBool(const std::string& section, const std::string& key, bool& out);
    virtual bool getInt(const std::string& section, const std::string& key, int64_t& out);

  protected:
    DebugSettings() = default;
    friend DebugSettings* makeDefaultDebugSettings();

  private:
    std::optional<platform::Value> lookup(const std::string& section, const std::string& key);
    std::mutex m_;
    bool loaded_ = false;
    platform::Value::Dictionary values_;
};
