#include "media/client/SVUserSettings.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "media/client/SVValues.h"
#include "platform/log/Log.h"
#include "platform/paths/paths.h"

namespace {

constexpr const char* kConnectedClientPIDs = "connectedClientPIDs";
constexpr const char* kDeviceSupportsExternalRemoteControl = "deviceSupportsExternalRemoteControl";
constexpr const char* kMaxTransactionMemorySize = "maxTransactionMemorySize";
constexpr const char* kTransactionWaitDurationOnTavelSend = "transactionWaitDurationOnTavelSend";
constexpr const char* kTransactionWaitDurationOnOutOfMemory = "transactionWaitDurationOnOutOfMemory";

platform::log::Log* settingsLog() {
    return platform::log::create("com.zelko.sonivo", "UserSettings");
}

}  // namespace

SVUserSettings& SVUserSettings::currentSettings() {
    static SVUserSettings* settings = new SVUserSettings();
    return *settings;
}

std::string SVUserSettings::path() {
    return platform::paths::resolve("/var/mobile/Library/Sonivo/UserSettings");
}

platform::Value SVUserSettings::read() const {
    std::string file = path();
    FILE* f = std::fopen(file.c_str(), "rbe");
    if (!f) return platform::Value(platform::Value::Dictionary{});
    std::vector<uint8_t> bytes;
    uint8_t buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
    std::fclose(f);
    auto decoded = SVUserInfoDecode(bytes);
    if (!decoded) {
        platform::log::logError(settingsLog(), "Ignoring unreadable user settings file %{public}s",
                                file.c_str());
        return platform::Value(platform::Value::Dictionary{});
    }
    return *decoded;
}

void SVUserSettings::write(const std::string& key, platform::Value value) {
    std::lock_guard<std::mutex> lock(mutex_);
    platform::Value all = read();
    all.setValue(key, std::move(value));
    std::string file = path();
    std::string dir = file.substr(0, file.rfind('/'));
    platform::paths::makeDirectories(dir, 0755);
    std::string temp = file + ".tmp." + std::to_string(::getpid());
    auto bytes = SVUserInfoEncode(all);
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = fd >= 0;
    size_t done = 0;
    while (ok && done < bytes.size()) {
        ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (w <= 0)
            ok = false;
        else
            done += static_cast<size_t>(w);
    }
    if (fd >= 0 && ::fsync(fd) != 0) ok = false;
    if (fd >= 0) ::close(fd);
    if (!ok || ::rename(temp.c_str(), file.c_str()) != 0) {
        ::unlink(temp.c_str());
        platform::log::logError(settingsLog(), "Could not save user setting %{public}s", key.c_str());
    }
}

std::vector<int64_t> SVUserSettings::connectedClientPIDs() const {
    std::vector<int64_t> pids;
    const platform::Value all = read();
    if (const auto* list = all.getArray(kConnectedClientPIDs))
        for (const auto& v : *list)
            if (auto n = v.asInt()) pids.push_back(*n);
    return pids;
}

void SVUserSettings::setConnectedClientPIDs(const std::vector<int64_t>& pids) {
    platform::Value::Array list;
    for (auto p : pids) list.emplace_back(p);
    write(kConnectedClientPIDs, platform::Value(std::move(list)));
}

bool SVUserSettings::deviceSupportsExternalRemoteControl() const {
    return read().getBool(kDeviceSupportsExternalRemoteControl).value_or(false);
}
void SVUserSettings::setDeviceSupportsExternalRemoteControl(bool value) {
    write(kDeviceSupportsExternalRemoteControl, value);
}

int64_t SVUserSettings::maxTransactionMemorySize() const {
    return read().getInt(kMaxTransactionMemorySize).value_or(1000000);
}
void SVUserSettings::setMaxTransactionMemorySize(int64_t value) {
    write(kMaxTransactionMemorySize, value);
}

double SVUserSettings::transactionWaitDurationOnTavelSend() const {
    return read().getDouble(kTransactionWaitDurationOnTavelSend).value_or(0.5);
}
void SVUserSettings::setTransactionWaitDurationOnTavelSend(double value) {
    write(kTransactionWaitDurationOnTavelSend, value);
}

double SVUserSettings::transactionWaitDurationOnOutOfMemory() const {
    return read().getDouble(kTransactionWaitDurationOnOutOfMemory).value_or(0.5);
}
void SVUserSettings::setTransactionWaitDurationOnOutOfMemory(double value) {
    write(kTransactionWaitDurationOnOutOfMemory, value);
}
