// The routing message group against the real daemon: client processes ask for discovery,
// list and pick routes, and read the recently used devices; the test stands in for the audio
// system by publishing routes and devices below the daemon's root.
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

#include "media/client/SVUserSettings.h"
#include "media/client/SVValues.h"
#include "media/core/tests/DaemonFixture.h"
#include "platform/audio/OutputDevices.h"
#include "platform/audio/SystemController.h"
#include "platform/plist/PropertyList.h"

namespace sonivod_testing {
namespace {

using platform::Value;
using platform::tavel::Object;
namespace audio = platform::audio;

bool waitFor(const std::function<bool()>& condition) {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

Value route(const std::string& uid, const std::string& name, bool picked = false) {
    Value d = Value::dictionary({{audio::kRouteUIDKey, uid}, {audio::kRouteNameKey, name}, {audio::kRouteTypeKey, "Wireless"}});
    if (picked) d.setValue(audio::kRouteCurrentlyPickedKey, true);
    return d;
}

audio::OutputDevice device(const std::string& id) {
    audio::OutputDevice d;
    d.ID = id;
    d.name = id;
    return d;
}

std::string hexPlist(const Value& v) {
    auto data = platform::plist::serializeData(v, platform::plist::Format::Binary);
    return hexOf(std::vector<uint8_t>(data->begin(), data->end()));
}

constexpr const char* kRouteSelection = "<key>com.zelko.sonivod.route-selection</key><true/>";

class RoutingTest : public MediaAppTest {
  protected:
    // The number after `key` in a notification line.
    static std::string numberIn(const std::string& note, const std::string& key) {
        auto at = note.find(key);
        if (at == std::string::npos) return "none";
        auto digits = note.find_first_of("0123456789", at + key.size());
        return note.substr(digits, note.find_first_not_of("0123456789", digits) - digits);
    }
    static uint64_t attributeNumber(const char* name) {
        return audio::SystemController::shared().attribute(name).asUInt().value_or(99);
    }
    static std::string deviceOn(audio::OutputContext context) {
        auto d = context.outputDevice();
        return d && d->ID ? *d->ID : "none";
    }
    static void publishRoutes(std::initializer_list<Value> routes) {
        audio::SystemController::shared().publishAttribute(audio::kPickableRoutesAttribute, Value::array(routes));
    }
    // Writes data of a reply to a file and lets Python's plistlib print what `expression` makes
    // of the list in it (`l`).
    std::string plistlib(const std::vector<uint8_t>* data, const std::string& expression) {
        if (!data) return "no data";
        std::string path = root_.writeFile("/reply.plist", std::string(data->begin(), data->end()));
        std::string command = "python3 -c 'import plistlib, sys; l = plistlib.load(open(sys.argv[1], \"rb\")); print(" +
                              expression + ")' " + path + " 2>&1";
        std::string out;
        if (FILE* p = ::popen(command.c_str(), "r")) {
            char buf[512];
            while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
            ::pclose(p);
        }
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }
};

TEST_F(RoutingTest, TheDeviceDiscoversAtTheHighestModeAnyConnectedClientAsksFor) {
    startDaemon();
    auto a = client();
    auto b = client();
    a->send("oneway 983041 SVTAVEL_ROUTE_DISCOVERY_MODE_KEY=u:1");
    b->send("oneway 983041 SVTAVEL_ROUTE_DISCOVERY_MODE_KEY=u:2");
    EXPECT_TRUE(waitFor([] { return attributeNumber(audio::kDiscoveryModeAttribute) == 2; }));
    EXPECT_TRUE(waitFor([] { return attributeNumber(audio::kOutputDeviceDiscoveryModeAttribute) == 2; }));
    // A mode the system does not know is ignored: it would switch discovery off for everyone.
    b->send("oneway 983041 SVTAVEL_ROUTE_DISCOVERY_MODE_KEY=u:3");
    EXPECT_NE(ask(*b, "3856").find("SVTAVEL_ERROR_CODE_KEY"), std::string::npos);
    EXPECT_EQ(attributeNumber(audio::kDiscoveryModeAttribute), 2u);
    EXPECT_NE(log().find("asked for unknown route discovery mode 3; ignored."), std::string::npos);

    b.reset();  // the client that asked for most goes away
    EXPECT_TRUE(waitFor([] { return attributeNumber(audio::kDiscoveryModeAttribute) == 1; }));
    a->send("oneway 983041 SVTAVEL_ROUTE_DISCOVERY_MODE_KEY=u:0");
    EXPECT_TRUE(waitFor([] { return attributeNumber(audio::kDiscoveryModeAttribute) == 0; }));
    EXPECT_TRUE(waitFor([&] { return log().find("Discovery ended. Clearing run assertion") != std::string::npos; }));
    EXPECT_NE(log().find("Discovery enabled. Starting run assertion: <SVDRunAssertion"), std::string::npos);
}

TEST_F(RoutingTest, ClientsListRoutesAndPickThemByDescriptionOrByUID) {
    audio::publishOutputDevices({device("DEV-1"), device("TV-2"), device("LATE-3")});
    publishRoutes({route("DEV-1-virelo", "Kitchen"), route("TV-2-screen", "Living room", true)});
    registerClient("com.example.picker", kRouteSelection);
    startDaemon();

    auto list = request(message(0xf0002));
    EXPECT_EQ(plistlib(list.getData(kSVTavelRoutesDataKey), "[r[\"RouteUID\"] for r in l]"),
              "['DEV-1-virelo', 'TV-2-screen']");

    // Picking is refused without the entitlement.
    EXPECT_EQ(request(message(0xf0003)).getUInt64(kSVTavelErrorCodeKey), kSVErrorCodeNotEntitled);

    auto c = client();
    EXPECT_EQ(errorOf(ask(*c, "983043 SVTAVEL_ROUTE_DESCRIPTION_DATA_KEY=x:" + hexPlist(route("DEV-1-virelo", "Kitchen")))), "0");
    EXPECT_TRUE(waitFor([] { return deviceOn(audio::OutputContext::sharedSystemAudio()) == "DEV-1"; }));
    // A description wins over a UID; neither is refused.
    EXPECT_EQ(errorOf(ask(*c, "983043 SVTAVEL_ROUTE_UID_KEY=s:NOWHERE SVTAVEL_ROUTE_DESCRIPTION_DATA_KEY=x:" +
                              hexPlist(route("TV-2-screen", "Living room")))),
              "0");
    EXPECT_TRUE(waitFor([] { return deviceOn(audio::OutputContext::sharedSystemScreen()) == "TV-2"; }));
    EXPECT_EQ(errorOf(ask(*c, "983043")), "7");

    // By UID: the answer waits until the route shows up.
    c->send("async 983043 SVTAVEL_ROUTE_UID_KEY=s:LATE-3");
    EXPECT_FALSE(c->expect("sent").empty());
    EXPECT_TRUE(waitFor([] { return attributeNumber(audio::kDiscoveryModeAttribute) == 2; }));  // the search's
    // The search looks only at changes: each publication is one, until the answer comes.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    do
        publishRoutes({route("DEV-1-virelo", "Kitchen"), route("TV-2-screen", "Living room", true),
                       route("LATE-3-screen", "Bedroom")});
    while (!c->has("reply", 100) && std::chrono::steady_clock::now() < deadline);
    std::string reply = c->expect("reply");
    EXPECT_EQ(errorOf(reply), "0") << reply;
    EXPECT_TRUE(waitFor([] { return deviceOn(audio::OutputContext::sharedSystemScreen()) == "LATE-3"; }));
    EXPECT_TRUE(waitFor([] { return attributeNumber(audio::kDiscoveryModeAttribute) == 0; }));

    // Select source picks a cached route; one whose UID begins the picked route's does nothing.
    publishRoutes({route("DEV-1-virelo", "Kitchen", true), route("TV-2-screen", "Living room")});
    registerClient("com.example.picker", "<key>com.zelko.sonivod.route-selection</key><true/>");
    c->send("oneway 3841 SVTAVEL_SOURCE_ID_KEY=s:DEV-1");
    c->send("oneway 3841 SVTAVEL_SOURCE_ID_KEY=s:TV-2");
    ask(*c, "3856");
    EXPECT_TRUE(waitFor([&] { return log().find("Switching to route with UID TV-2") != std::string::npos; }));
    EXPECT_EQ(log().find("Switching to route with UID DEV-1"), std::string::npos);

    // A play command whose options name a route picks it before it goes to the app.
    publishRoutes({route("DEV-1-virelo", "Kitchen"), route("TV-2-screen", "Living room", true)});
    auto options = platform::plist::serializeData(Value::dictionary({{kSVSonivoOptionSourceID, "DEV-1"}}),
                                                  platform::plist::Format::Binary);
    ask(*c, "0xf00001 SVTAVEL_COMMAND_KEY=u:0 SVTAVEL_COMMAND_OPTIONS_KEY=x:" +
                hexOf(std::vector<uint8_t>(options->begin(), options->end())));
    EXPECT_TRUE(waitFor([&] { return log().find("Switching to route with UID DEV-1") != std::string::npos; }));
}

// A pick by UID finds a route that was listed before it began, with nothing published during
// its search, and one that shows up while it searches.
TEST_F(RoutingTest, PicksByUIDFindARouteListedAlreadyOrOneThatShowsUpLater) {
    audio::publishOutputDevices({device("EARLY-1"), device("LATE-2")});
    publishRoutes({route("EARLY-1-screen", "Early")});
    registerClient("com.example.picker", kRouteSelection);
    startDaemon();
    auto c = client();
    struct Case {
        const char* uid;
        bool listedBefore;
    };
    for (const Case& pick : {Case{"EARLY-1", true}, Case{"LATE-2", false}}) {
        c->send(std::string("async 983043 SVTAVEL_ROUTE_UID_KEY=s:") + pick.uid);
        EXPECT_FALSE(c->expect("sent").empty());
        if (!pick.listedBefore) {
            ASSERT_TRUE(waitFor(
                [] { return attributeNumber(audio::kDiscoveryModeAttribute) == 2; }));  // the search's
            // Well into the search, once.
            std::this_thread::sleep_for(2s);
            publishRoutes({route("EARLY-1-screen", "Early"), route("LATE-2-screen", "Late")});
        }
        std::string reply = c->expect("reply");
        EXPECT_EQ(errorOf(reply), "0") << pick.uid << ": " << reply;
        EXPECT_TRUE(waitFor([&] { return deviceOn(audio::OutputContext::sharedSystemScreen()) == pick.uid; }))
            << pick.uid;
        // Discovery falls back once the search ended, before the next one raises it.
        EXPECT_TRUE(waitFor([] { return attributeNumber(audio::kDiscoveryModeAttribute) == 0; })) << pick.uid;
    }
}

TEST_F(RoutingTest, PicksByUIDThatFindNothingEndAfterFiveSecondsAndAreBoundedPerClient) {
    publishRoutes({route("A-1", "A")});
    registerClient("com.example.picker", kRouteSelection);
    startDaemon();
    auto c = client();
    for (int i = 0; i < 4; ++i) {
        c->send("async 983043 SVTAVEL_ROUTE_UID_KEY=s:MISSING-" + std::to_string(i));
        EXPECT_FALSE(c->expect("sent").empty());
    }
    // A fifth while four wait is refused at once.
    EXPECT_EQ(errorOf(ask(*c, "983043 SVTAVEL_ROUTE_UID_KEY=s:MISSING-4")), "14");
    for (int i = 0; i < 4; ++i) {
        std::string reply = c->expect("reply");
        EXPECT_EQ(errorOf(reply), "26") << reply;
    }
}

TEST_F(RoutingTest, VolumeControlAndExternalScreenFollowTheAudioSystem) {
    startDaemon();
    auto c = client();
    EXPECT_EQ(valueOf(ask(*c, "983044 SVTAVEL_PLAYER_PATH_DATA_KEY=p:1,,,"), "SVTAVEL_ROUTE_VOLUME_CONTROL_CAPABILITIES_KEY"), "0");
    audio::SystemController::shared().publishAttribute(audio::kCurrentRouteHasVolumeControlAttribute, true);
    std::string note = c->expect("notify kSVSonivoPickedRouteVolumeControlAvailabilityDidChangeNotification");
    EXPECT_NE(note.find("kSVSonivoPickedRouteVolumeControlCapabilitiesUserInfoKey"), std::string::npos) << note;
    EXPECT_EQ(numberIn(note, "kSVSonivoPickedRouteVolumeControlCapabilitiesUserInfoKey"), "2") << note;
    EXPECT_EQ(valueOf(ask(*c, "983044 SVTAVEL_PLAYER_PATH_DATA_KEY=p:1,,,"), "SVTAVEL_ROUTE_VOLUME_CONTROL_CAPABILITIES_KEY"), "2");
    // The local origin's capability is the system's: a client cannot set it.
    EXPECT_EQ(errorOf(ask(*c, "983045 SVTAVEL_PLAYER_PATH_DATA_KEY=p:1,,, SVTAVEL_ROUTE_VOLUME_CONTROL_CAPABILITIES_KEY=i:0")), "2");

    // A custom origin's is set by the connection that registered it only.
    ask(*c, "61465 SVTAVEL_ORIGIN_DATA_KEY=o:77,Remote");
    auto other = client();
    EXPECT_EQ(errorOf(ask(*other, "983045 SVTAVEL_PLAYER_PATH_DATA_KEY=p:77,,, SVTAVEL_ROUTE_VOLUME_CONTROL_CAPABILITIES_KEY=i:1")), "7");
    EXPECT_EQ(errorOf(ask(*c, "983045 SVTAVEL_PLAYER_PATH_DATA_KEY=p:77,,, SVTAVEL_ROUTE_VOLUME_CONTROL_CAPABILITIES_KEY=i:1")), "0");
    EXPECT_EQ(valueOf(ask(*other, "983044 SVTAVEL_PLAYER_PATH_DATA_KEY=p:77,,,"), "SVTAVEL_ROUTE_VOLUME_CONTROL_CAPABILITIES_KEY"), "1");

    // A developer's debug route without volume control, when the user setting asks for it.
    audio::SystemController::shared().publishAttribute(
        audio::kPickableRoutesAttribute, Value::array({route("DEBUG", "Just Got Splash Vobbles!", true)}));
    EXPECT_EQ(valueOf(ask(*c, "983044 SVTAVEL_PLAYER_PATH_DATA_KEY=p:1,,,"), "SVTAVEL_ROUTE_VOLUME_CONTROL_CAPABILITIES_KEY"), "2");
    SVUserSettings::currentSettings().setUseDebugAVRouteWithoutVolumeControl(true);
    EXPECT_EQ(valueOf(ask(*c, "983044 SVTAVEL_PLAYER_PATH_DATA_KEY=p:1,,,"), "SVTAVEL_ROUTE_VOLUME_CONTROL_CAPABILITIES_KEY"), "0");
    auto securityReply = request(message(0xf000c));
    const auto* settings = securityReply.getData(kSVTavelVireloSecuritySettingsDataKey);
    ASSERT_TRUE(settings);
    EXPECT_EQ(SVAVVireloSecuritySettingsFromExternalRepresentation(*settings), SVAVVireloSecuritySettingsCreate(0, 0));

    audio::SystemController::shared().publishAttribute(audio::kCurrentExternalScreenAttribute, audio::kExternalScreenTypeTVOut);
    note = c->expect("notify kSVSonivoExternalScreenTypeDidChangeNotification");
    EXPECT_EQ(numberIn(note, "kSVSonivoExternalScreenTypeUserInfoKey"), "2") << note;
    EXPECT_EQ(valueOf(ask(*c, "983046"), "SVTAVEL_ROUTE_EXTERNAL_SCREEN_TYPE_KEY"), "2");
}

TEST_F(RoutingTest, RecentlyUsedDevicesAreMostRecentFirstBoundedAndKeptAcrossRestarts) {
    registerClient("com.example.picker", kRouteSelection);
    startDaemon();
    auto c = client();
    for (const char* uid : {"A", "B", "A"}) EXPECT_EQ(errorOf(ask(*c, std::string("983054 SVTAVEL_ROUTE_UID_KEY=s:") + uid)), "0");
    EXPECT_EQ(plistlib(request(message(0xf000f)).getData(kSVTavelOutputDeviceUIDArrayDataKey), "l"), "['A', 'B']");
    // Without a UID the list is kept; without the entitlement nothing changes.
    EXPECT_EQ(errorOf(ask(*c, "983054")), "5");
    auto m = message(0xf000e);
    m.set(kSVTavelRouteUIDKey, Object::string("X"));
    EXPECT_EQ(request(m).getUInt64(kSVTavelErrorCodeKey), kSVErrorCodeNotEntitled);
    for (int i = 0; i < 10; ++i) ask(*c, "983054 SVTAVEL_ROUTE_UID_KEY=s:D" + std::to_string(i));
    const std::string expected = "['D9', 'D8', 'D7', 'D6', 'D5', 'D4', 'D3', 'D2', 'D1', 'D0']";
    EXPECT_EQ(plistlib(request(message(0xf000f)).getData(kSVTavelOutputDeviceUIDArrayDataKey), "l"), expected);

    c.reset();
    connection_.reset();
    daemon_.reset();
    startDaemon();
    EXPECT_EQ(plistlib(request(message(0xf000f)).getData(kSVTavelOutputDeviceUIDArrayDataKey), "l"), expected);
}

TEST_F(RoutingTest, UnknownIdsOfTheGroupGetNoReply) {
    startDaemon();
    // Unknown ids of the group get no reply.
    EXPECT_FALSE(requestOrNothing(message(0xf0012)));
}

}  // namespace
}  // namespace sonivod_testing
