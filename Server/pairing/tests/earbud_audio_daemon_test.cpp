// Earbuds that play audio, against the running daemon: tethrad, the run's peer as in-ear
// earbuds (accessory control channel, audio sink, hands-free unit and the maker's device ID),
// the audio plug-in's stand-in and a tethradctl session are processes of their own in one
// scratch root. The session plugs the buds in; the daemon pairs them as a docked accessory and
// connects every service, so both the A2DP and the hands-free audio device reach the plug-in.
// What the buds report over the control channel must reach both devices, and a device made
// while the buds are already in the ear starts with what they reported. Registered as a car kit
// instead, the same peer shows how a voice command reaches a hands-free unit.

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Server/audio/tests/PluginProcess.h"
#include "Server/pairing/tests/TethradInRoot.h"
#include "platform/sysstate/SystemState.h"
#include "testing/stack/bd_addr.h"

namespace {

// The plug-in's view of one audio device: its id and what it published.
struct AudioDevice {
    std::string id;
    std::string published;
};

class EarbudAudioInTethrad : public pairing_test::TethradInRoot {
  protected:
    void SetUp() override {
        TethradInRoot::SetUp();
        // The hands-free gateway is not in this device class's service set.
        root.writeFile("/var/mobile/Library/Preferences/com.zelko.Harbolt.debug.plist",
                       "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>ServiceSettings</key><dict>"
                       "<key>handsfree</key><true/></dict></dict></plist>");
        grant("audioplugin", AUDIOPLUGIN_PATH, "com.zelko.audio.plugin",
              {"com.zelko.bluetooth.audio-plugin"});
        // The session registers and plugs accessories, and connects and disconnects devices.
        grant("tethradctl", TETHRADCTL_PATH, "com.zelko.tethradctl",
              {"com.zelko.server.bluetooth.accessory", "com.zelko.server.bluetooth.devices"});
        zelko::testing::vcontroller::Controller& c = air.addController();
        ASSERT_TRUE(c.openFifos(root.path() + "/budsctrl"));
        const BD_ADDR a = stacktest::toBdAddr(c.address());
        char words[32];
        std::snprintf(words, sizeof words, "0x%02X%02X%02X%02X,0x%02X%02X", a.addr[3], a.addr[2], a.addr[1],
                      a.addr[0], a.addr[5], a.addr[4]);
        budsWords = words;
        root.writeFile("/buds/home/.keep", "");
        buds = std::make_unique<zelko::testing::PeerProcess>(
            PEERHOST_PATH, std::vector<std::string>{"--control", root("/buds.control"), "--role", "earbuds"},
            std::vector<std::pair<std::string, std::string>>{
                {"ZELKO_ROOT", root("/buds")},
                {"HOME", root("/buds/home")},
                {"BT_HCI_TRANSPORT", "VIRT:VIRT:" + root.path() + "/budsctrl"}});
        plugin = std::make_unique<audio_test::PluginProcess>(AUDIOPLUGIN_PATH, std::vector<std::string>{});
        daemon = start();
        // The power is on only after the stack is ready: a plug before it connects nothing.
        ASSERT_TRUE(waitForLog("Sending 'power state changed' event for local device", 30,
                               "Stack: STACK_BUSY -> STACK_READY"))
            << logText();
        session = std::make_unique<audio_test::PluginProcess>(TETHRADCTL_PATH, std::vector<std::string>{"-"});
    }
    void TearDown() override {
        session.reset();
        if (daemon) stop(daemon);
        plugin.reset();
        buds.reset();
    }
    void grant(const std::string& name, const std::string& program, const std::string& id,
               const std::vector<std::string>& entitlements) {
        std::string keys;
        for (const std::string& e : entitlements) keys += "<key>" + e + "</key><true/>";
        root.writeFile("/etc/tavel/entitlements.d/" + name + ".plist",
                       "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Executable</key><string>" +
                           program + "</string><key>SigningIdentifier</key><string>" + id +
                           "</string><key>Entitlements</key><dict>" + keys + "</dict></dict></plist>");
    }
    // The buds' answer to one command (its lines, then its exit status).
    std::string budsctl(const std::string& command) {
        const std::string line =
            "'" PEERHOST_PATH "' ctl --control '" + root("/buds.control") + "' " + command + " 2>&1; echo $?";
        std::string out;
        if (FILE* p = ::popen(line.c_str(), "r")) {
            char b[512];
            while (std::fgets(b, sizeof b, p)) out += b;
            ::pclose(p);
        }
        return out;
    }
    // The session's next line that starts with `prefix`.
    std::string sessionSays(const std::string& prefix) { return session->waitFor(prefix); }
    // Reads the plug-in's lines until `done` holds for one, false when its output ends first.
    bool pluginUntil(const std::function<bool(const std::string&)>& done) {
        for (;;) {
            const std::string line = plugin->readLine();
            if (line.empty()) return false;
            if (done(line)) return true;
        }
    }
    // The A2DP ('tacl') and hands-free ('tsco') devices the plug-in is shown next, by type.
    std::map<std::string, AudioDevice> nextPublished() {
        std::map<std::string, AudioDevice> devices;
        pluginUntil([&](const std::string& line) {
            if (line.rfind("published ", 0) != 0) return false;
            const size_t idEnd = line.find(' ', 10), typeEnd = line.find(' ', idEnd + 1);
            const std::string type = line.substr(idEnd + 1, typeEnd - idEnd - 1);
            if (type == "tacl" || type == "tsco")
                devices[type] = {line.substr(10, idEnd - 10), line.substr(typeEnd + 1)};
            return devices.size() == 2;
        });
        return devices;
    }
    // Waits until each device was sent every property of `expected` (JSON "key":value texts),
    // each in a property update of its own; the ones never seen, by device type, are the answer.
    std::set<std::string> propertiesReach(const std::map<std::string, AudioDevice>& devices,
                                          const std::vector<std::string>& expected) {
        std::set<std::string> missing;
        std::map<std::string, std::string> typeOf;
        for (const auto& [type, device] : devices) {
            typeOf[device.id] = type;
            for (const std::string& e : expected) missing.insert(type + " " + e);
        }
        pluginUntil([&](const std::string& line) {
            if (line.rfind("property ", 0) != 0) return false;
            const size_t idEnd = line.find(' ', 9);
            const auto type = typeOf.find(line.substr(9, idEnd - 9));
            if (type == typeOf.end()) return false;
            for (const std::string& e : expected)
                if (line.find(e, idEnd) != std::string::npos) missing.erase(type->second + " " + e);
            return missing.empty();
        });
        return missing;
    }
    // The session plugs the buds in: both audio devices come up once every service connected.
    // `classOfDevice` is what the session registers them with.
    std::map<std::string, AudioDevice> plugIn(const std::string& classOfDevice = "0x240404") {
        // A manager without a client's callbacks registers no accessory.
        session->command("BTAccessoryManagerGetDefault @session");
        session->command("BTAccessoryManagerAddCallbacks @manager 1 0");
        session->command("BTAccessoryManagerRegisterDevice @manager " + budsWords + " PeerBuds " +
                         classOfDevice + " 0000");
        const std::string registered = sessionSays("BTAccessoryManagerRegisterDevice:");
        if (registered.rfind("BTAccessoryManagerRegisterDevice: 0", 0) != 0) {
            ADD_FAILURE() << registered;
            return {};
        }
        session->command("BTAccessoryManagerPlugDevice @manager @found");
        EXPECT_EQ(sessionSays("BTAccessoryManagerPlugDevice:").rfind("BTAccessoryManagerPlugDevice: 0", 0),
                  0u);
        std::map<std::string, AudioDevice> devices = nextPublished();
        EXPECT_EQ(devices.size(), 2u) << logText();
        // The control channel is up once the buds were sent its settings.
        EXPECT_NE(budsctl("wait -t 30 'accessory hxlp rx 0d00'").find("accessory hxlp rx 0d00"),
                  std::string::npos);
        return devices;
    }

    std::string budsWords;
    std::unique_ptr<zelko::testing::PeerProcess> buds, daemon;
    std::unique_ptr<audio_test::PluginProcess> plugin, session;
};

std::string property(const char* name, const char* value) {
    return std::string("\"kBTAudioMsgProperty") + name + "\":" + value;
}

// The buds' in-ear reports and the user's in-ear detection setting reach the A2DP and the
// hands-free audio device alike.
TEST_F(EarbudAudioInTethrad, TheBudsInEarChangesReachBothAudioDevices) {
    const std::map<std::string, AudioDevice> devices = plugIn();
    ASSERT_EQ(devices.size(), 2u);
    for (const auto& [type, device] : devices)
        EXPECT_NE(device.published.find(property("InEarDetection", "true")), std::string::npos)
            << type << " " << device.published;

    // Primary bud in the ear, the other out (10 and 11 on the wire).
    ASSERT_EQ(budsctl("hxlp 06000a0b"), "status 0\n0\n");
    EXPECT_EQ(propertiesReach(devices,
                              {property("InEarStatusPrimary", "0"), property("InEarStatusSecondary", "1")}),
              std::set<std::string>{});
    // Both out (11, 12).
    ASSERT_EQ(budsctl("hxlp 06000b0c"), "status 0\n0\n");
    EXPECT_EQ(propertiesReach(devices, {property("InEarStatusPrimary", "1")}), std::set<std::string>{});
    // The buds stream A2DP (stream state 2).
    ASSERT_EQ(budsctl("hxlp 0e0000000000000002"), "status 0\n0\n");
    EXPECT_EQ(propertiesReach(devices, {property("RemoteStreamState", "2")}), std::set<std::string>{});

    // Detection off: the devices hear it, and the buds count as in the ear from then on.
    session->command("BTAccessoryManagerSetInEarDetectionEnable @manager @found 0");
    EXPECT_EQ(
        propertiesReach(devices, {property("InEarEnabled", "false"), property("InEarStatusPrimary", "0"),
                                  property("InEarStatusSecondary", "0")}),
        std::set<std::string>{});
}

// Audio devices made again while the buds are in the ear (the services reconnected, the
// control channel up all along) are published with what the buds reported, not unknown.
TEST_F(EarbudAudioInTethrad, AnAudioDeviceMadeLaterStartsWithTheBudsState) {
    const std::map<std::string, AudioDevice> first = plugIn();
    ASSERT_EQ(first.size(), 2u);
    // The right bud primary, the left one connected; primary in the ear, the other out.
    ASSERT_EQ(budsctl("hxlp 08000200010000"), "status 0\n0\n");
    ASSERT_EQ(budsctl("hxlp 06000a0b"), "status 0\n0\n");
    // They stream SCO (stream state 1).
    ASSERT_EQ(budsctl("hxlp 0e0000000000000001"), "status 0\n0\n");
    EXPECT_EQ(propertiesReach(first, {property("PrimaryBudSide", "2"), property("InEarStatusSecondary", "1"),
                                      property("RemoteStreamState", "1")}),
              std::set<std::string>{});

    session->command("BTDeviceDisconnect @found 0x11");
    std::set<std::string> closed;
    for (const auto& [type, device] : first) closed.insert("close " + device.id);
    EXPECT_TRUE(pluginUntil([&](const std::string& line) { return closed.erase(line) && closed.empty(); }));
    session->command("BTDeviceConnect @found 0x11");
    const std::map<std::string, AudioDevice> again = nextPublished();
    ASSERT_EQ(again.size(), 2u) << logText();
    for (const auto& [type, device] : again) {
        EXPECT_NE(device.id, first.at(type).id);
        for (const std::string& p :
             {property("InEarDetection", "true"), property("InEarEnabled", "true"),
              property("InEarStatusPrimary", "0"), property("InEarStatusSecondary", "1"),
              property("PrimaryBudSide", "2"), property("IsZelkoAudioDevice", "true"),
              property("RemoteStreamState", "1")})
            EXPECT_NE(device.published.find(p), std::string::npos)
                << type << " lacks " << p << ": " << device.published;
    }
}

// A voice command from the audio system: a car kit that never announced the voice assistant
// gets a virtual call to open its audio, one in the eyes-free table runs a voice-recognition
// session instead. This device's gateway offers no voice recognition, so the session's +BVRA
// does not reach the unit; the decision is made before the audio link is asked for, so the
// log after the second command shows which way it went.
TEST_F(EarbudAudioInTethrad, AVoiceCommandGivesACarKitAVirtualCallUnlessItIsEyesFree) {
    ASSERT_TRUE(platform::sysstate::setNotificationState(platform::sysstate::kVoiceAssistantNotification,
                                                         platform::sysstate::kVoiceAssistantAvailable));
    // The unit offers voice recognition (0x08) besides its usual features.
    ASSERT_EQ(budsctl("hf features 0xBF"), "0\n");
    // Audio, hands-free: a car kit to the gateway.
    const std::map<std::string, AudioDevice> devices = plugIn("0x240408");
    ASSERT_EQ(devices.count("tsco"), 1u);
    const std::string voice = devices.at("tsco").id;
    EXPECT_NE(devices.at("tsco").published.find(property("Category", "2")), std::string::npos)
        << devices.at("tsco").published;

    plugin->command("sco " + voice + " shci rvoc 8000");
    EXPECT_NE(budsctl("wait -t 20 'hf ciev callsetup 2'").find("hf ciev callsetup 2"), std::string::npos);
    ASSERT_TRUE(waitForLog("Setting up virtual call")) << logText();

    // The unit announces the voice assistant: it joins the eyes-free table.
    ASSERT_EQ(budsctl("hf send AT+XZLK=1234-5678-0100,8"), "0\n");
    ASSERT_NE(budsctl("wait -t 20 'hf line +XZLK=Torvik,15'").find("+XZLK=Torvik,15"), std::string::npos);
    const std::string joined = "AT+ZLKKALU response enabled";
    plugin->command("sco " + voice + " shci rvoc 8000");
    ASSERT_TRUE(waitForLog("Starting voice command session for device", 30, joined)) << logText();
    const std::string log = logText();
    const size_t joinedAt = log.find(joined);
    EXPECT_EQ(log.rfind("Starting voice command session", joinedAt), std::string::npos) << log;
    EXPECT_EQ(log.find("Setting up virtual call", joinedAt), std::string::npos) << log;
}

}  // namespace
