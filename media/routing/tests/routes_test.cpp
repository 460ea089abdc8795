// Routes, data sources and route searches in process, over the audio system's state in a
// scratch root.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "media/client/SVDefines.h"
#include "media/core/SVDDeviceInfo.h"
#include "media/routing/SVDAVReconnaissanceSession.h"
#include "media/routing/SVDAVRoutes.h"
#include "media/routing/SVDAVRoutingDataSources.h"
#include "platform/audio/SystemController.h"
#include "platform/devprops/DeviceProperties.h"
#include "testing/scratch/ScratchRoot.h"

namespace {

using platform::Value;
using namespace std::chrono_literals;
namespace audio = platform::audio;

bool waitFor(const std::function<bool()>& condition) {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

Value description(const std::string& uid, const std::string& name, const std::string& type) {
    Value d(Value::Dictionary{});
    if (!uid.empty()) d.setValue(audio::kRouteUIDKey, uid);
    if (!name.empty()) d.setValue(audio::kRouteNameKey, name);
    if (!type.empty()) d.setValue(audio::kRouteTypeKey, type);
    return d;
}

audio::OutputDevice device(const std::string& id, int64_t type, int64_t subtype = 0) {
    audio::OutputDevice d;
    d.ID = id;
    d.name = "Device " + id;
    d.type = type;
    d.subtype = subtype;
    return d;
}

TEST(Routes, DescriptionRoutesCompareHashAndReadTheirFields) {
    SVDMediaServerAVRoute a(description("U", "N", "T")), b(description("U", "N", "T")), c(description("U", "N", "X"));
    EXPECT_TRUE(a.isEqual(b));
    EXPECT_EQ(a.hash(), b.hash());
    EXPECT_FALSE(a.isEqual(c));
    EXPECT_EQ(SVDMediaServerAVRoute(description("", "", "")).hash(), 0u);
    EXPECT_FALSE(a.isEqual(SVDAVOutputDeviceRoute(device("U", 0))));

    struct Case {
        Value flags;
        bool pin;
    };
    const Case pins[] = {{uint64_t{8}, true}, {uint64_t{9}, true}, {uint64_t{7}, false}, {Value(), false}};
    for (const auto& p : pins) {
        Value d = description("U", "N", "T");
        Value info = Value::dictionary({{"model", "M1"}, {"deviceID", "D1"}});
        if (!p.flags.isNull()) info.setValue("systemFlags", p.flags);
        d.setValue("VireloPortExtendedInfo", info);
        SVDMediaServerAVRoute route(d);
        EXPECT_EQ(route.extendedInfo().requiresPIN(), p.pin) << p.flags.description();
        EXPECT_EQ(route.modelName(), "M1");
        EXPECT_EQ(route.extendedInfo().deviceIdentifier(), "D1");
    }

    Value picked = description("U", "N", "T");
    EXPECT_FALSE(SVDMediaServerAVRoute(picked).isPicked());
    picked.setValue(audio::kRoutePickedOnPairedDeviceKey, true);
    EXPECT_TRUE(SVDMediaServerAVRoute(picked).isPicked());
    Value speaker = description("S", "Speaker", "Default");
    speaker.setValue(audio::kAudioRouteNameKey, "Speaker");
    EXPECT_TRUE(SVDMediaServerAVRoute(speaker).isSpeakerRoute());
    EXPECT_FALSE(a.isSpeakerRoute());

    // A device UID matches the UIDs of its routes, and no other UID that merely begins alike.
    SVDMediaServerAVRoute screen(description("AA-BB-screen", "TV", "Wireless"));
    EXPECT_TRUE(screen.matchesUniqueIdentifier("AA-BB"));
    EXPECT_TRUE(screen.matchesUniqueIdentifier("AA-BB-screen"));
    EXPECT_FALSE(screen.matchesUniqueIdentifier("AA-B"));
    EXPECT_FALSE(screen.matchesUniqueIdentifier(""));
}

TEST(Routes, OutputDeviceRoutesHaveTheirDescriptionForm) {
    zelko::testing::ScratchRoot root;
    // A built-in device is the speaker even when it is not the shared local one.
    audio::publishOutputDevices({device("LOCAL", 3)});
    SVDAVOutputDeviceRoute builtIn(device("OTHER", 3, 1));
    EXPECT_TRUE(builtIn.isSpeakerRoute());
    Value form = builtIn.dictionary();
    EXPECT_EQ(*form.get(audio::kRouteTypeKey), Value("Default"));
    EXPECT_EQ(*form.get(audio::kAudioRouteNameKey), Value("Speaker"));
    EXPECT_EQ(builtIn.type(), "BuiltIn-Speaker");
    EXPECT_TRUE(SVDAVOutputDeviceRoute(device("LOCAL", 3)).isSpeakerRoute());

    SVDAVOutputDeviceRoute odd(device("ODD", 7, 0));
    EXPECT_FALSE(odd.dictionary().get(audio::kRouteTypeKey));
    EXPECT_FALSE(odd.dictionary().get(audio::kAudioRouteNameKey));
    EXPECT_EQ(odd.type(), "<Unknown>-Standard");
    EXPECT_FALSE(odd.isSpeakerRoute());

    audio::OutputDevice bare;
    bare.requiresAuthorization = true;
    SVDAVOutputDeviceRoute anonymous(bare);
    Value bareForm = anonymous.dictionary();
    EXPECT_FALSE(bareForm.get(audio::kRouteUIDKey));
    EXPECT_EQ(*bareForm.get("VireloPortExtendedInfo"), Value::dictionary({{"model", ""}, {"deviceID", ""}}));
    EXPECT_EQ(*bareForm.get("PortHasPassword"), Value(true));
    EXPECT_FALSE(anonymous.extendedInfo()->requiresPIN());  // the form has no system flags

    EXPECT_FALSE(SVDAVOutputDeviceRoute(device("P", 1)).isPicked());
    audio::OutputContext::sharedAudioPresentation().setOutputDevices({device("P", 1)});
    EXPECT_TRUE(SVDAVOutputDeviceRoute(device("P", 1)).isPicked());
    EXPECT_TRUE(SVDAVOutputDeviceRoute(device("P", 1)).isEqual(SVDAVOutputDeviceRoute(device("P", 1))));
}

TEST(RoutingDataSource, RouteUIDsSplitIntoTheirDeviceAndContext) {
    struct Case {
        const char* uid;
        const char* device;
        int context;
    };
    const Case cases[] = {
        {"AA-BB-CC-virelo", "AA-BB-CC", 2}, {"AA-tacl", "AA", 2},   {"AA-tsco", "AA", 2},
        {"AA-BB-screen", "AA-BB", 3},       {"AA-BB-foo", "AA-BB-foo", 0}, {"virelo", "virelo", 0},
    };
    for (const auto& c : cases) {
        auto split = SVDAVSplitRouteUID(c.uid);
        EXPECT_EQ(split.deviceUID, c.device) << c.uid;
        EXPECT_EQ(split.contextType, c.context) << c.uid;
    }
}

// The four-character codes as another program packs them.
int64_t fourCharacterCode(const char* code) {
    std::string command = std::string("python3 -c 'import struct; print(struct.unpack(\">I\", b\"") + code + "\")[0])'";
    int64_t value = -1;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        long long v = -1;
        if (std::fscanf(p, "%lld", &v) == 1) value = v;
        ::pclose(p);
    }
    return value;
}

TEST(RoutingDataSource, PortStatusesBecomeRouteStatuses) {
    struct Case {
        int64_t port;
        int32_t status;
    };
    const Case cases[] = {{0, 0},      {fourCharacterCode("psok"), 0}, {200470, 1}, {fourCharacterCode("psar"), 1},
                          {200401, 2}, {fourCharacterCode("psaf"), 2}, {200453, 3}, {fourCharacterCode("psbs"), 3},
                          {-71891, 4}, {12345, 5}};
    for (const auto& c : cases) EXPECT_EQ(SVDAVRouteStatusForPortStatus(c.port), c.status) << c.port;
}

class DataSourceTest : public ::testing::Test {
  protected:
    uint64_t systemMode() {
        return audio::SystemController::shared().attribute(audio::kDiscoveryModeAttribute).asUInt().value_or(99);
    }
    zelko::testing::ScratchRoot root_;
    std::shared_ptr<platform::queue::Queue> queue_ = platform::queue::Queue::createSerial("data-source-test");
};

TEST_F(DataSourceTest, TheLargestModeOfAllSourcesIsTheSystemsAndUnknownModesSelectNone) {
    auto a = SVDMediaServerAVRoutingDataSource::create(queue_);
    auto b = SVDMediaServerAVRoutingDataSource::create(queue_);
    auto c = SVDMediaServerAVRoutingDataSource::create(queue_);
    a->setDiscoveryMode(0);
    b->setDiscoveryMode(1);
    c->setDiscoveryMode(2);
    EXPECT_EQ(systemMode(), 2u);
    EXPECT_EQ(audio::outputDeviceDiscoveryMode(), 2u);
    // Raised to detailed, c reports its routes from its queue, holding itself while it does:
    // that report is done before c is released.
    queue_->sync([] {});
    c.reset();  // released: its mode no longer counts
    EXPECT_EQ(systemMode(), 1u);
    a->setDiscoveryMode(3);
    EXPECT_EQ(systemMode(), 0u);
    EXPECT_EQ(a->discoveryMode(), 3u);
    EXPECT_EQ(audio::outputDeviceDiscoveryMode(), 0u);
    a.reset();
    EXPECT_EQ(systemMode(), 1u);
    queue_->sync([] {});
}

TEST_F(DataSourceTest, PickableRoutesKeepTheirOrderAndTheRouteOfThisDeviceIsMarked) {
    platform::devprops::setAnswer(platform::devprops::kEthernetMacAddress, "aa:bb:cc");
    Value mine = description("MINE", "This watch", "Wireless");
    mine.setValue("VireloPortExtendedInfo", Value::dictionary({{"deviceID", "AA:BB:CC"}}));
    Value other = description("OTHER", "Speaker", "Default");
    other.setValue("VireloPortExtendedInfo", Value::dictionary({{"deviceID", "11:22"}}));
    other.setValue(audio::kRouteCurrentlyPickedKey, true);
    audio::SystemController::shared().publishAttribute(audio::kPickableRoutesAttribute, Value::array({mine, other}));
    audio::SystemController::shared().publishAttribute(std::string(audio::kPickableRoutesAttribute) + ".Default",
                                                       Value::array({other}));
    auto source = SVDMediaServerAVRoutingDataSource::create(queue_);
    auto routes = source->pickableRoutesForCategory(std::nullopt);
    ASSERT_EQ(routes.size(), 2u);
    EXPECT_EQ(routes[0]->uniqueIdentifier(), "MINE");
    EXPECT_EQ(*routes[0]->dictionary().get(kSVSonivoRouteIsLocalDeviceRouteKey), Value(true));
    EXPECT_FALSE(routes[1]->dictionary().get(kSVSonivoRouteIsLocalDeviceRouteKey));
    EXPECT_EQ(source->pickableRoutesForCategory(std::string(kSVDAVRoutingCategorySystem)).size(), 1u);
    // A category without a list of its own has all routes.
    EXPECT_EQ(source->pickableRoutesForCategory(std::string(kSVDAVRoutingCategoryMedia)).size(), 2u);
    ASSERT_TRUE(source->pickedRoute());
    EXPECT_EQ(source->pickedRoute()->uniqueIdentifier(), "OTHER");
    queue_->sync([] {});
}

TEST_F(DataSourceTest, PicksPutDevicesOnTheContextTheirUIDNames) {
    audio::publishOutputDevices({device("AA-BB", 0), device("TV-1", 0), device("Z-foo", 1), device("LOCK", 0)});
    auto source = SVDMediaServerAVRoutingDataSource::create(queue_);
    auto pick = [&](const std::shared_ptr<SVDAVRoute>& route, std::optional<std::string> password = std::nullopt) {
        bool answer = false;
        queue_->sync([&] { answer = source->setPickedRoute(route, password); });
        return answer;
    };
    auto idOn = [](audio::OutputContext context) {
        auto d = context.outputDevice();
        return d && d->ID ? *d->ID : std::string("none");
    };
    auto route = [](const std::string& uid) { return std::make_shared<SVDMediaServerAVRoute>(description(uid, "R", "T")); };

    EXPECT_TRUE(pick(route("AA-BB-virelo")));  // accepted before the device is found
    EXPECT_TRUE(waitFor([&] { return idOn(audio::OutputContext::sharedSystemAudio()) == "AA-BB"; }));
    EXPECT_TRUE(pick(route("TV-1-screen")));
    EXPECT_TRUE(waitFor([&] { return idOn(audio::OutputContext::sharedSystemScreen()) == "TV-1"; }));
    EXPECT_TRUE(pick(route("Z-foo")));
    EXPECT_TRUE(waitFor([&] { return idOn(audio::OutputContext::sharedSystemAudio()) == "Z-foo"; }));
    EXPECT_TRUE(waitFor([&] { return source->oddsShimDataSource()->activeSearchCount() == 0; }));

    // Output-device routes go straight to the system audio context; one that needs authorization
    // only with a password.
    auto locked = device("LOCK", 0);
    locked.requiresAuthorization = true;
    EXPECT_TRUE(pick(std::make_shared<SVDAVOutputDeviceRoute>(locked)));
    EXPECT_EQ(idOn(audio::OutputContext::sharedSystemAudio()), "Z-foo");
    EXPECT_TRUE(pick(std::make_shared<SVDAVOutputDeviceRoute>(locked), std::string("secret")));
    EXPECT_EQ(idOn(audio::OutputContext::sharedSystemAudio()), "LOCK");
    EXPECT_EQ(root_.readFile("/var/run/audio/SystemController.plist").find("secret"), std::string::npos);

    // The speaker clears the screen and presentation contexts; a route without UID is refused.
    audio::OutputContext::sharedAudioPresentation().setOutputDevices({device("AA-BB", 0)});
    Value speaker = description("", "Speaker", "Default");
    speaker.setValue(audio::kAudioRouteNameKey, "Speaker");
    EXPECT_TRUE(pick(std::make_shared<SVDMediaServerAVRoute>(speaker)));
    EXPECT_EQ(idOn(audio::OutputContext::sharedSystemScreen()), "none");
    EXPECT_TRUE(audio::OutputContext::sharedAudioPresentation().outputDevices().empty());
    EXPECT_FALSE(pick(route("")));
    queue_->sync([] {});
}

class SearchTest : public DataSourceTest {
  protected:
    struct Outcome {
        int calls = 0;
        std::optional<std::string> uid;
        std::optional<uint64_t> error;
    };
    SVDAVReconnaissanceSession::Callback record(std::shared_ptr<Outcome> outcome) {
        return [outcome](std::shared_ptr<SVDAVRoute> route, std::optional<uint64_t> error) {
            ++outcome->calls;
            if (route) outcome->uid = route->uniqueIdentifier();
            outcome->error = error;
        };
    }
    int calls(const std::shared_ptr<Outcome>& o) {
        int n = 0;
        queue_->sync([&] { n = o->calls; });
        return n;
    }
};

TEST_F(SearchTest, ARouteThatShowsUpIsReportedOnceAndDiscoveryFallsBack) {
    auto found = std::make_shared<Outcome>();
    std::shared_ptr<SVDAVReconnaissanceSession> session;
    queue_->sync([&] {
        session = SVDAVReconnaissanceSession::create("R-9", queue_);
        session->beginSearchWithTimeout(30, record(found));
    });
    EXPECT_EQ(systemMode(), 2u);
    audio::SystemController::shared().publishAttribute(audio::kPickableRoutesAttribute,
                                                       Value::array({description("X", "x", "T")}));
    audio::SystemController::shared().publishAttribute(
        audio::kPickableRoutesAttribute, Value::array({description("X", "x", "T"), description("R-9-virelo", "r", "T")}));
    ASSERT_TRUE(waitFor([&] { return calls(found) > 0; }));
    queue_->sync([&] {
        EXPECT_EQ(found->uid, "R-9-virelo");
        EXPECT_FALSE(found->error);
        EXPECT_FALSE(session->searchInProgress());
    });
    EXPECT_EQ(systemMode(), 0u);
    // A later change is not reported again, and cancelling an ended search calls nothing.
    audio::SystemController::shared().publishAttribute(audio::kPickableRoutesAttribute,
                                                       Value::array({description("R-9", "r", "T")}));
    queue_->sync([&] { session->cancelSearch(); });
    queue_->sync([&] { session.reset(); });
    EXPECT_EQ(found->calls, 1);
}

TEST_F(SearchTest, EverySearchEndsOnceByTimeOutCancelOrRelease) {
    auto timedOut = std::make_shared<Outcome>();
    auto replaced = std::make_shared<Outcome>();
    auto released = std::make_shared<Outcome>();
    std::shared_ptr<SVDAVReconnaissanceSession> session;
    queue_->sync([&] {
        session = SVDAVReconnaissanceSession::create("NEVER", queue_);
        session->beginSearchWithTimeout(30, record(replaced));
        session->beginSearchWithTimeout(0.05, record(timedOut));  // the first hears 25
        EXPECT_EQ(replaced->calls, 1);
        EXPECT_EQ(replaced->error, kSVErrorCodeSearchCancelled);
    });
    ASSERT_TRUE(waitFor([&] { return calls(timedOut) > 0; }));
    queue_->sync([&] {
        EXPECT_EQ(timedOut->error, kSVErrorCodeSearchTimedOut);
        session->beginSearchWithTimeout(30, record(released));
        session.reset();
        EXPECT_EQ(released->calls, 1);
        EXPECT_EQ(released->error, kSVErrorCodeSearchCancelled);
    });
    EXPECT_EQ(systemMode(), 0u);
    EXPECT_EQ(timedOut->calls, 1);
    EXPECT_EQ(replaced->calls, 1);
}

}  // namespace
