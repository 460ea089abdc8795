#pragma once

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Server/core/apps/LeServices.h"

namespace letest {

// The LE device manager as the connection manager asks it: known devices by identifier and
// address; an address seen on a link that is not known yet gets a new identifier. Installed
// for the life of the object.
class LeDeviceDouble : public LeDeviceManagerApi {
  public:
    LeDeviceDouble() { installLeDeviceManager(this); }
    ~LeDeviceDouble() override { installLeDeviceManager(nullptr); }

    static LeDeviceId id(uint8_t n) {
        LeDeviceId d{};
        d[0] = 0xD0;
        d[15] = n;
        return d;
    }
    static LeDeviceAddress address(uint8_t type, std::array<uint8_t, 6> bytes) {
        LeDeviceAddress a;
        a.type = type;
        a.bytes = bytes;
        return a;
    }
    void add(const LeDeviceId& d, const LeDeviceAddress& a) {
        std::lock_guard<std::mutex> g(m_);
        devices_[d] = a;
    }

    bool isKnownDevice(const LeDeviceId& d) override {
        std::lock_guard<std::mutex> g(m_);
        return devices_.count(d) != 0;
    }
    bool getAddress(const LeDeviceId& d, LeDeviceAddress& out) override {
        std::lock_guard<std::mutex> g(m_);
        auto it = devices_.find(d);
        if (it == devices_.end()) return false;
        out = it->second;
        return true;
    }
    LeDeviceId getDeviceForAddress(const LeDeviceAddress& a, bool create, bool) override {
        std::lock_guard<std::mutex> g(m_);
        for (const auto& [d, known] : devices_)
            if (known == a) return d;
        if (!create) return {};
        LeDeviceId d = id(static_cast<uint8_t>(0x80 + devices_.size()));
        devices_[d] = a;
        return d;
    }

    // The connection manager's marks, in order ("connecting 1", "last 0", ...), per device.
    std::vector<std::string> marks(const LeDeviceId& d) {
        std::lock_guard<std::mutex> g(m_);
        return marks_[d];
    }
    void setConnecting(const LeDeviceId& d, bool on) override { mark(d, "connecting", on); }
    void setConnected(const LeDeviceId& d, bool on) override { mark(d, "connected", on); }
    void setLocalCentral(const LeDeviceId& d, bool on) override { mark(d, "central", on); }
    void setLastConnectionTime(const LeDeviceId& d, bool connecting) override { mark(d, "last", connecting); }

  private:
    void mark(const LeDeviceId& d, const char* what, bool on) {
        std::lock_guard<std::mutex> g(m_);
        marks_[d].push_back(std::string(what) + (on ? " 1" : " 0"));
    }
    std::map<LeDeviceId, std::vector<std::string>> marks_;
    std::mutex m_;
    std::map<LeDeviceId, LeDeviceAddress> devices_;
};

}  // namespace letest
