// The alerts of BTAppInteraction: the power alert, app launch alerts, the queue of pairing
// alerts and the problem-report prompt, shown through the system dialog service. Answers are
// taken only from the dialog service itself (platform/dialogs checks who serves it); anything
// else, a withdrawn alert or no service at all, is no answer.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "Server/accessory/BTAppInteraction.h"
#include "Server/core/TextUtilities.h"
#include "Server/core/WorkQueue.h"
#include "Server/core/apps/LeServices.h"
#include "Server/platform/LogCategories.h"
#include "platform/apps/Apps.h"
#include "platform/devprops/DeviceProperties.h"
#include "platform/paths/paths.h"
#include "platform/shell/Shell.h"

namespace {

platform::log::Log* alertLog() {
    return logHandle(LogCategory::Core);
}

constexpr const char* kSettingsBundle = "com.zelko.Preferences";
constexpr const char* kBluetoothSettingsURL = "prefs:root=Bluetooth";
constexpr const char* kProblemReportAddressPath = "/etc/tethrad/problem-report-url";

// Answer codes of the alerts: the default button 0, the other 1; no answer is no button.
constexpr int kAnswerDefault = 0;
constexpr int kAnswerAlternate = 1;
constexpr int kAnswerNone = -1;

int answerCode(const platform::dialogs::Response& r) {
    switch (r.button) {
        case platform::dialogs::kButtonDefault:
            return kAnswerDefault;
        case platform::dialogs::kButtonAlternate:
            return kAnswerAlternate;
        default:
            return kAnswerNone;
    }
}

bool isZero(const BTAppInteraction::DeviceId& d) {
    for (uint8_t b : d)
        if (b) return false;
    return true;
}

std::string deviceText(const BTAppInteraction::DeviceId& d) {
    return leDeviceIdString(d);
}

std::string applicationName(const std::string& bundleIdentifier) {
    auto record = platform::apps::applicationRecord(bundleIdentifier);
    return record && !record->localizedName.empty() ? record->localizedName : bundleIdentifier;
}

std::string addressText(const LeDeviceAddress& a) {
    char text[32];
    std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", a.bytes[5], a.bytes[4], a.bytes[3],
                  a.bytes[2], a.bytes[1], a.bytes[0]);
    return std::string(a.type ? "Random " : "Public ") + text;
}

std::string pairingDeviceName(const BTAppInteraction::DeviceId& device) {
    LeServices le = leServices();
    std::string name = le.devices->getName(device);
    if (!name.empty()) return name;
    LeDeviceAddress address;
    if (le.devices->getAddress(device, address)) return addressText(address);
    return deviceText(device);
}

// The accepting answer of a pairing type; -1 for a type the alerts do not know.
int acceptingAnswer(int pairingType) {
    switch (pairingType) {
        case BTAppInteraction::kPairingJustWorks:
        case BTAppInteraction::kPairingPasskeyEntry:
        case BTAppInteraction::kPairingNumericComparison:
            return kAnswerDefault;
        case BTAppInteraction::kPairingPasskeyDisplay:
            return kAnswerAlternate;
        default:
            return -1;
    }
}

// A typed passkey: six decimal digits at most (0-999999), leading blanks allowed.
std::optional<uint32_t> typedPasskey(const std::string& text) {
    size_t i = text.find_first_not_of(" \t");
    if (i == std::string::npos) return std::nullopt;
    size_t end = i;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    if (end == i || end - i > 6) return std::nullopt;
    if (text.find_first_not_of(" \t", end) != std::string::npos) return std::nullopt;
    return static_cast<uint32_t>(std::stoul(text.substr(i, end - i)));
}

std::string localized(const char* key, const char* fallback) {
    return localizedString(key, fallback);
}

// `format` with each %@ (or %u) replaced by the next argument, in order.
std::string formatted(std::string format, const std::vector<std::string>& args) {
    std::string out;
    size_t next = 0;
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] == '%' && i + 1 < format.size() && (format[i + 1] == '@' || format[i + 1] == 'u')) {
            if (next < args.size()) out += args[next++];
            ++i;
        } else {
            out += format[i];
        }
    }
    return out;
}

}  // namespace

void BTAppInteraction::withdraw(Notification& n) {
    if (n.dialog) n.dialog->withdraw();
    n.dialog.reset();
}

std::shared_ptr<platform::dialogs::PresentedDialog> BTAppInteraction::present(
    const platform::dialogs::Dialog& dialog, uint64_t id,
    void (BTAppInteraction::*answered)(uint64_t, const platform::dialogs::Response&)) {
    uint64_t generation = generation_;
    return platform::dialogs::present(dialog, queue_, [this, generation, id, answered](const auto& r) {
        if (generation == generation_) (this->*answered)(id, r);
    });
}

// ---- power alert ----

void BTAppInteraction::showPowerAlert(const std::string& bundleIdentifier, bool validate) {
    if (bundleIdentifier == kSettingsBundle) return;
    queue_->async([this, bundleIdentifier, validate] {
        if (validate) {
            auto it = applications_.find(bundleIdentifier);
            if (it == applications_.end() || !it->second.isApp) return;
        }
        if (power_) return;
        Notification n;
        n.id = nextNotificationId_++;
        n.type = 0;
        n.bundleID = bundleIdentifier;
        platform::dialogs::Dialog d;
        d.header = formatted(localized("LE_POWER_OFF_HEADER", "Power Off"), {applicationName(bundleIdentifier)});
        d.defaultButton = localized("OK", "OK");
        d.alternateButton = localized("SETTINGS", "Settings");
        n.dialog = present(d, n.id, &BTAppInteraction::powerAnswered);
        power_ = std::move(n);
    });
}

void BTAppInteraction::powerAnswered(uint64_t id, const platform::dialogs::Response& response) {
    if (!power_ || power_->id != id) return;
    int answer = answerCode(response);
    const char* word = answer == kAnswerDefault ? "cancel" : answer == kAnswerAlternate ? "settings" : "unknown";
    platform::log::logDefault(
        alertLog(), "User responded to power notification callback for application \"%{public}s\" with %{public}s button",
        power_->bundleID.c_str(), word);
    if (answer == kAnswerAlternate && !platform::shell::openURL(kBluetoothSettingsURL))
        platform::log::logError(alertLog(), "Failed to open \"%{public}s\"", kBluetoothSettingsURL);
    power_.reset();
}

// ---- app launch alerts ----

void BTAppInteraction::showAppLaunchAlert(const std::string& bundleIdentifier, const DeviceId& device, int type) {
    queue_->async([this, bundleIdentifier, device, type] {
        auto app = applications_.find(bundleIdentifier);
        if (app == applications_.end() || !app->second.isApp) return;
        for (auto it = launches_.begin(); it != launches_.end(); ++it) {
            if (it->bundleID != bundleIdentifier) continue;
            if (it->device == device && type != 1) {
                platform::log::logDebug(alertLog(), "Suppressing duplicate notification for application \"%{public}s\"",
                                        bundleIdentifier.c_str());
                return;
            }
            // The older alert goes after this one is up: it stands first in the list.
            queue_->async([this, bundleIdentifier] { cancelAppLaunchAlertNow(bundleIdentifier); });
            break;
        }
        Notification n;
        n.id = nextNotificationId_++;
        n.type = type;
        n.device = device;
        n.bundleID = bundleIdentifier;
        std::string appName = applicationName(bundleIdentifier);
        std::string deviceName = leServices().devices->getName(device);
        platform::dialogs::Dialog d;
        d.header = appName;
        d.message = formatted(type == 1 ? localized("APP_LAUNCH_HEADER_DISCONNECTED", "APP_LAUNCH_BODY")
                                        : localized("APP_LAUNCH_HEADER_GENERAL", "APP_LAUNCH_BODY"),
                              {deviceName, appName});
        d.defaultButton = localized("VIEW", "View");
        d.alternateButton = localized("CLOSE", "Close");
        d.topmost = true;
        n.dialog = present(d, n.id, &BTAppInteraction::launchAnswered);
        launches_.push_back(std::move(n));
    });
}

void BTAppInteraction::cancelAppLaunchAlert(const std::string& bundleIdentifier) {
    queue_->async([this, bundleIdentifier] { cancelAppLaunchAlertNow(bundleIdentifier); });
}

void BTAppInteraction::cancelAppLaunchAlertNow(const std::string& bundleIdentifier) {
    for (auto it = launches_.begin(); it != launches_.end(); ++it)
        if (it->bundleID == bundleIdentifier) {
            withdraw(*it);
            launches_.erase(it);
            return;
        }
}

void BTAppInteraction::launchAnswered(uint64_t id, const platform::dialogs::Response& response) {
    auto it = launches_.begin();
    while (it != launches_.end() && it->id != id) ++it;
    if (it == launches_.end()) {
        platform::log::logError(alertLog(), "Received app launch notification callback for unknown notification - ignoring...");
        return;
    }
    int answer = answerCode(response);
    const char* word = answer == kAnswerDefault ? "default" : answer == kAnswerAlternate ? "cancel" : "unknown";
    platform::log::logDefault(
        alertLog(),
        "User responded to app launch notification callback for application \"%{public}s\" with %{public}s button",
        it->bundleID.c_str(), word);
    if (answer == kAnswerDefault) {
        std::string bundle = it->bundleID;
        platform::log::logDefault(alertLog(), "Attempting to launch application \"%{public}s\"", bundle.c_str());
        platform::apps::launchApplication(bundle, queue_, [bundle](int error, pid_t) {
            if (error)
                platform::log::logError(alertLog(), "Failed to launch application \"%{public}s\" with error %{public}s",
                                        bundle.c_str(), std::strerror(error));
        });
    }
    launches_.erase(it);
}

// ---- pairing alerts ----

void BTAppInteraction::showPairingAlert(const DeviceId& device, int type, uint32_t passkey) {
    queue_->async([this, device, type, passkey] {
        if (!isZero(device)) {
            if (acceptingAnswer(type) < 0) {
                // No alert can ask the user about it: refused, never taken on a guess.
                platform::log::logError(alertLog(), "Rejecting pairing of unknown type %d for device \"%s\"", type,
                                        deviceText(device).c_str());
                (void)leServices().security->respondToPairingRequest(device, false, 0);
                return;
            }
            Notification n;
            n.id = nextNotificationId_++;
            n.type = 4;
            n.device = device;
            n.pairingType = type;
            n.passkey = passkey;
            pairings_.push_back(std::move(n));
            if (pairings_.size() > 1) {
                platform::log::logDebug(
                    alertLog(), "Waiting for current pairing prompt to go away before displaying prompt for device \"%s\"",
                    deviceText(device).c_str());
                return;
            }
        }
        showPairingHead();
    });
}

void BTAppInteraction::showPairingHead() {
    if (pairings_.empty() || pairings_.front().dialog) return;
    Notification& head = pairings_.front();
    std::string deviceName = pairingDeviceName(head.device);
    std::string localName = platform::devprops::stringAnswer(platform::devprops::kDeviceName).value_or("");
    std::string passkey = std::to_string(head.passkey);
    platform::dialogs::Dialog d;
    d.topmost = true;
    d.header = localized("PAIRING_TITLE", "Pairing");
    std::string pair = localized("PAIR", "Pair"), cancel = localized("CANCEL", "Cancel");
    switch (head.pairingType) {
        case kPairingJustWorks:
            d.message = formatted(localized("JUST_WORKS_MESSAGE", "Body"), {deviceName, localName});
            d.defaultButton = pair;
            d.alternateButton = cancel;
            break;
        case kPairingPasskeyDisplay:
            d.message =
                formatted(localized("PASSKEY_DISPLAY_MESSAGE", "Body"), {deviceName, localName, passkey, deviceName});
            d.defaultButton = cancel;
            break;
        case kPairingPasskeyEntry:
            d.message = formatted(localized("PASSKEY_ENTRY_MESSAGE", "Body"), {deviceName, localName, deviceName});
            d.defaultButton = pair;
            d.alternateButton = cancel;
            d.textFields.push_back({"", true, 4});
            break;
        default:  // numeric comparison
            d.message =
                formatted(localized("NUMERIC_MESSAGE", "Body"), {deviceName, localName, passkey, deviceName});
            d.defaultButton = pair;
            d.alternateButton = cancel;
            break;
    }
    head.dialog = present(d, head.id, &BTAppInteraction::pairingAnswered);
}

void BTAppInteraction::pairingAnswered(uint64_t id, const platform::dialogs::Response& response) {
    auto it = pairings_.begin();
    while (it != pairings_.end() && it->id != id) ++it;
    if (it == pairings_.end()) {
        platform::log::logError(alertLog(), "Received pairing notification callback for unknown notification - ignoring...");
        return;
    }
    int answer = answerCode(response);
    int accepting = acceptingAnswer(it->pairingType);
    const char* word = answer == accepting ? "pair" : (answer == kAnswerDefault || answer == kAnswerAlternate) ? "cancel" : "unknown";
    bool accept = answer == accepting;
    uint32_t passkey = it->passkey;
    std::string device = deviceText(it->device);
    if (it->pairingType == kPairingPasskeyEntry && !response.texts.empty() && !response.texts[0].empty()) {
        if (auto typed = typedPasskey(response.texts[0])) {
            passkey = *typed;
        } else {
            // Not a passkey the pairing could use: refused rather than sent cut or wrapped.
            platform::log::logError(alertLog(), "Rejecting pairing for device \"%s\": the passkey typed is not 0-999999",
                                    device.c_str());
            accept = false;
        }
    }
    // The passkey is the user's secret: the line says only whether one was typed.
    if (it->pairingType == kPairingPasskeyEntry)
        platform::log::logDefault(alertLog(),
                                  "User responded to pairing notification for device \"%s\" with %s passkey and %{public}s "
                                  "(%ld) button for pairing type:%d",
                                  device.c_str(), response.texts.empty() || response.texts[0].empty() ? "no" : "a",
                                  word, static_cast<long>(answer), it->pairingType);
    else
        platform::log::logDefault(
            alertLog(), "User responded to pairing notification for device \"%s\" with %{public}s (%ld) button for pairing type:%d",
            device.c_str(), word, static_cast<long>(answer), it->pairingType);
    (void)leServices().security->respondToPairingRequest(it->device, accept, passkey);
    pairings_.erase(it);
    if (!pairings_.empty()) {
        DeviceId next = pairings_.front().device;
        notify([next](AppInteractionListener* l) { l->pairingRequestPending(next); });
    }
}

void BTAppInteraction::cancelPairingAlert(const DeviceId& device) {
    queue_->async([this, device] {
        if (isZero(device)) {
            platform::log::logDefault(alertLog(), "Clearing all active pairing notifications");
            for (auto& n : pairings_) withdraw(n);
            pairings_.clear();
            return;
        }
        for (auto it = pairings_.begin(); it != pairings_.end(); ++it) {
            if (it->device != device) continue;
            platform::log::logDefault(alertLog(), "Clearing %{public}s pairing notification for device \"%s\"",
                                      it == pairings_.begin() ? "active" : "queued", deviceText(device).c_str());
            withdraw(*it);
            pairings_.erase(it);
            return;
        }
    });
}

std::vector<BTAppInteraction::DeviceId> BTAppInteraction::pairingQueueForTesting(bool* headShown) {
    std::vector<DeviceId> devices;
    sync([&] {
        for (const auto& n : pairings_) devices.push_back(n.device);
        if (headShown) *headShown = !pairings_.empty() && pairings_.front().dialog != nullptr;
    });
    return devices;
}

// ---- problem-report prompt ----

std::string BTAppInteraction::percentEncode(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string BTAppInteraction::problemReportQuery(int type, const std::string& reason, const std::string& componentId,
                                                 const std::string& componentName,
                                                 const std::string& componentVersion) {
    std::string query;
    if (type == 0)
        query = "Title=BT%20Controller%20Crashed&Classification=Crash%2FHang%2FData%20Loss";
    else if (type == 1)
        query = "Title=BT%20Controller%20Error%20Found%3A%20" + percentEncode(reason) +
                "&Classification=Crash%2FHang%2FData%20Loss";
    else
        return {};
    // The component id is encoded like the rest: it comes from the controller's events.
    return query + "&ComponentID=" + percentEncode(componentId) + "&ComponentName=" + percentEncode(componentName) +
           "&ComponentVersion=" + percentEncode(componentVersion);
}

std::string BTAppInteraction::problemReportAddress() {
    std::string path = platform::paths::resolve(kProblemReportAddressPath);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    // Where reports go is the system's choice: only a file no one else may change counts.
    uid_t me = ::geteuid();
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) || !(st.st_uid == 0 || (me != 0 && st.st_uid == me))) {
        platform::log::logError(alertLog(), "Ignoring %{public}s: it is not owned by root or is writable by others",
                                kProblemReportAddressPath);
        return {};
    }
    std::ifstream in(path);
    std::string address;
    std::getline(in, address);
    if (address.find_first_of(" \t\r?") != std::string::npos) return {};
    return address;
}

void BTAppInteraction::btControllerTapToFixlog(int type, const std::string& reason, const std::string& componentId,
                                               const std::string& componentName, const std::string& componentVersion) {
    platform::dialogs::Dialog d;
    d.header = "Your device has BT Crashes";
    d.message = "File a fixlog now?";
    d.defaultButton = "OK";
    d.alternateButton = "Cancel";
    platform::dialogs::Response r = platform::dialogs::presentAndWait(d);
    if (answerCode(r) != kAnswerDefault) return;
    std::string query = problemReportQuery(type, reason, componentId, componentName, componentVersion);
    if (query.empty()) {
        platform::log::logError(alertLog(), "Invalid Tap-To-Fixlog Type %d", type);
        return;
    }
    std::string address = problemReportAddress();
    if (address.empty()) {
        platform::log::logError(alertLog(), "No problem-report address is set (%{public}s)", kProblemReportAddressPath);
        return;
    }
    std::string url = address + "?" + query;
    platform::log::logDefault(alertLog(), "Launch TapToFixlog URL : %{public}s", url.c_str());
    if (!platform::shell::openURL(url)) platform::log::logError(alertLog(), "Failed to open the problem-report form");
}
