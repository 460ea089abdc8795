// Stands in for the system's own writers of the states the daemons watch: sets a value
// below the root and posts its notification, or plays the sleeper's side of a sleep.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "platform/cli/CommandLine.h"
#include "platform/sysstate/SystemState.h"

namespace ss = platform::sysstate;

namespace {

const platform::cli::Program kProgram(
    "sysstatectl",
    "usage: sysstatectl hostname NAME | hostname --clear\n"
    "       sysstatectl sharing STATE CURRENT MAX\n"
    "       sysstatectl airplane on|off | lowpower on|off\n"
    "       sysstatectl sleep | wake\n"
    "       sysstatectl battery | power-source | first-unlock   (post after changing the files)\n"
    "       sysstatectl screen blanked|unblanked\n"
    "       sysstatectl voice-assistant available|unavailable|absent\n"
    "       sysstatectl assertions   (the held power assertions: PID ID KIND LEVEL NAME)\n"
    "       sysstatectl power-sources   (published accessory batteries: PID ID DETAILS, and each\n"
    "                                   record's file)\n"
    "  Sets a system state below $ZELKO_ROOT and posts its notification, or plays the sleeper's side.\n"
    "Exit status: 0 done, 1 failed or refused (sleep refused or unanswered), 2 bad usage.\n");

constexpr size_t kMaxNameBytes = 248;

int usage(const std::string& why) {
    return kProgram.usageError(why);
}

bool onOff(const char* text, bool& out) {
    if (std::strcmp(text, "on") == 0) return (out = true), true;
    if (std::strcmp(text, "off") == 0) return (out = false), true;
    return false;
}

int done(bool ok) {
    if (!ok) std::fprintf(stderr, "sysstatectl: failed\n");
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage("no command given");
    std::string cmd = argv[1];
    if (cmd == "--help" || cmd == "-h") return kProgram.help();
    if (cmd.size() > 1 && cmd[0] == '-') return usage("unknown option " + cmd);
    if (cmd == "hostname" && argc == 3) {
        if (std::strcmp(argv[2], "--clear") == 0) return done(ss::removeConfigValue(ss::kComputerNameKey));
        // The name becomes the device's Bluetooth name: one line of at most the 248 bytes the
        // controller holds.
        const std::string name = argv[2];
        if (name.empty()) return usage("hostname: the name is empty");
        for (unsigned char c : name)
            if (c < 0x20 || c == 0x7f) return usage("hostname: the name has a control character");
        if (name.size() > kMaxNameBytes)
            return usage("hostname: the name has " + std::to_string(name.size()) + " bytes, at most " +
                         std::to_string(kMaxNameBytes) + " are kept");
        return done(ss::setConfigValue(ss::kComputerNameKey, platform::Value(argv[2])));
    }
    if (cmd == "sharing" && argc == 5) {
        for (int i = 2; i < 5; ++i) {
            char* end = nullptr;
            std::strtol(argv[i], &end, 10);
            if (!*argv[i] || *end) return usage(std::string("not a whole number: \"") + argv[i] + "\"");
        }
        auto number = [](const char* t) {
            return platform::Value(static_cast<int64_t>(std::strtol(t, nullptr, 10)));
        };
        return done(ss::setConfigValue(
            ss::kInternetSharingKey,
            platform::Value::dictionary(
                {{"State", number(argv[2])},
                 {"Hosts",
                  platform::Value::dictionary({{"Current", number(argv[3])}, {"Max", number(argv[4])}})}})));
    }
    bool on = false;
    if (cmd == "airplane" && argc == 3 && onOff(argv[2], on)) return done(ss::applyRadios(on, std::nullopt));
    if (cmd == "lowpower" && argc == 3 && onOff(argv[2], on)) return done(ss::applyRadios(std::nullopt, on));
    if (cmd == "sleep" && argc == 2) {
        // Registrations may take their time (a media daemon first tells its remotes); each
        // answers within a minute or counts as unanswered.
        auto allowed = ss::askCanSystemSleep(65000);
        if (!allowed) {
            std::printf("no answer\n");
            return 1;
        }
        if (!*allowed) {
            ss::announceSystemWillNotSleep();
            std::printf("sleep refused\n");
            return 1;
        }
        std::printf("%s\n", ss::announceSystemWillSleep(65000) ? "sleeping" : "no answer");
        return 0;
    }
    if (cmd == "wake" && argc == 2) {
        ss::announceSystemWillPowerOn();
        ss::announceSystemHasPoweredOn();
        return 0;
    }
    if (cmd == "battery" && argc == 2)
        return done(platform::notify::post(ss::kBatteryPercentNotification) == 0);
    if (cmd == "power-source" && argc == 2)
        return done(platform::notify::post(ss::kPowerSourceNotification) == 0);
    if (cmd == "first-unlock" && argc == 2)
        return done(platform::notify::post(ss::kKeybagFirstUnlockNotification) == 0);
    if (cmd == "screen" && argc == 3) {
        if (std::strcmp(argv[2], "blanked") == 0)
            return done(ss::setNotificationState(ss::kScreenBlankedNotification, 1));
        if (std::strcmp(argv[2], "unblanked") == 0)
            return done(ss::setNotificationState(ss::kScreenBlankedNotification, 0));
    }
    if (cmd == "voice-assistant" && argc == 3) {
        const std::string v = argv[2];
        if (v == "available") return done(ss::setNotificationState(ss::kVoiceAssistantNotification, ss::kVoiceAssistantAvailable));
        if (v == "unavailable")
            return done(ss::setNotificationState(ss::kVoiceAssistantNotification, ss::kVoiceAssistantUnavailable));
        if (v == "absent") return done(ss::setNotificationState(ss::kVoiceAssistantNotification, 0));
    }
    if (cmd == "assertions" && argc == 2) {
        for (const ss::PowerAssertionRecord& r : ss::listPowerAssertions())
            std::printf("%d %u %s %u %s\n", r.pid, r.id, r.kind.c_str(), r.level, r.name.c_str());
        return 0;
    }
    if (cmd == "power-sources" && argc == 2) {
        for (const ss::PowerSourceRecord& r : ss::listPowerSources())
            std::printf("%d %u %s\n", r.pid, r.id, r.details.description().c_str());
        return 0;
    }
    // What each command takes: a wrong word is named, a wrong count shows the form.
    static const std::map<std::string, std::string> kOperands = {
        {"hostname", "NAME or --clear"},
        {"sharing", "STATE CURRENT MAX"},
        {"airplane", "on|off"},
        {"lowpower", "on|off"},
        {"screen", "blanked|unblanked"},
        {"voice-assistant", "available|unavailable|absent"},
        {"sleep", ""},
        {"wake", ""},
        {"battery", ""},
        {"power-source", ""},
        {"first-unlock", ""},
        {"assertions", ""},
        {"power-sources", ""},
    };
    auto it = kOperands.find(cmd);
    if (it == kOperands.end()) return usage("unknown command \"" + cmd + "\"");
    const std::string& form = it->second;
    if (argc == 3 && form.find('|') != std::string::npos)
        return usage(cmd + " takes " + form + ", not \"" + argv[2] + "\"");
    return usage(cmd + (form.empty() ? " takes no operand" : " takes " + form));
}
