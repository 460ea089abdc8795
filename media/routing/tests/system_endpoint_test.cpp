// The active system endpoints: their order, their file (as Python's plistlib reads it) and
// its safety, and the two messages through the real daemon.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "media/core/tests/DaemonFixture.h"
#include "media/routing/SVDAVSystemEndpointController.h"
#include "platform/notify/NotificationCenter.h"

namespace sonivod_testing {
namespace {

std::string plistlibList(const std::string& path) {
    std::string command = "python3 -c 'import plistlib, sys; print(plistlib.load(open(sys.argv[1], \"rb\"))"
                          "[\"ActiveSystemEndpointGroupLeaderUIDsKey\"])' " + path + " 2>&1";
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[256];
        while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        ::pclose(p);
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

class SystemEndpointTest : public ::testing::Test {
  protected:
    zelko::testing::ScratchRoot root_;
    std::shared_ptr<platform::queue::Queue> queue_ = platform::queue::Queue::createSerial("endpoint-test");
};

TEST_F(SystemEndpointTest, TheListIsMostRecentFirstAndSurvivesARestartInItsFile) {
    std::atomic<int> changes{0};
    auto token = platform::notify::NotificationCenter::defaultCenter().addObserver(
        kSVDAVSystemEndpointControllerActiveEndpointDidChangeNotification, nullptr, nullptr,
        [&](const platform::notify::Notification&) { ++changes; });
    {
        SVDAVSystemEndpointController controller(queue_);
        EXPECT_TRUE(controller.activeEndpointGroupLeaderUIDs().empty());  // no file yet
        controller.updateActiveEndpointStatusForGroupLeaderWithUID("A");
        controller.updateActiveEndpointStatusForGroupLeaderWithUID("B");
        EXPECT_EQ(controller.activeEndpointGroupLeaderUIDs(), std::vector<std::string>{"B"});  // exclusive
        EXPECT_EQ(plistlibList(SVDAVSystemEndpointController::persistentStoragePath()), "['B']");
        controller.setSystemEndpointBehavior(0);
        for (const char* uid : {"A", "C", "A"}) controller.updateActiveEndpointStatusForGroupLeaderWithUID(uid);
        EXPECT_EQ(controller.activeEndpointGroupLeaderUIDs(), (std::vector<std::string>{"A", "C", "B"}));
        controller.clearActiveEndpointStatusForGroupLeaderWithUID("nobody");  // still written and announced
        queue_->sync([] {});
        EXPECT_EQ(changes.load(), 6);
    }
    SVDAVSystemEndpointController restarted(queue_);
    EXPECT_EQ(restarted.activeEndpointGroupLeaderUIDs(), (std::vector<std::string>{"A", "C", "B"}));
    restarted.clearAllActiveEndpointStatus();
    EXPECT_EQ(plistlibList(SVDAVSystemEndpointController::persistentStoragePath()), "[]");
    queue_->sync([] {});
    platform::notify::NotificationCenter::defaultCenter().removeObserver(token);
    struct stat st {};
    ASSERT_EQ(::stat(root_("/var/run/sonivod").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(SystemEndpointTest, LinksInPlaceOfTheDirectoryOrTheFileAreNotFollowed) {
    // A link where the file goes is neither read through nor written through.
    ::mkdir(root_("/var").c_str(), 0755);
    ::mkdir(root_("/var/run").c_str(), 0755);
    ::mkdir(root_("/var/run/sonivod").c_str(), 0700);
    std::string elsewhere = root_.writeFile("/elsewhere.plist",
                                            "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
                                            "<key>ActiveSystemEndpointGroupLeaderUIDsKey</key><array><string>X</string>"
                                            "</array></dict></plist>");
    ASSERT_EQ(::symlink(elsewhere.c_str(), SVDAVSystemEndpointController::persistentStoragePath().c_str()), 0);
    {
        SVDAVSystemEndpointController controller(queue_);
        EXPECT_TRUE(controller.activeEndpointGroupLeaderUIDs().empty());
        controller.updateActiveEndpointStatusForGroupLeaderWithUID("A");
        queue_->sync([] {});
    }
    EXPECT_NE(root_.readFile("/elsewhere.plist").find("<string>X</string>"), std::string::npos);
    EXPECT_EQ(plistlibList(SVDAVSystemEndpointController::persistentStoragePath()), "['A']");

    // A directory that is a link is not used at all.
    ::unlink(SVDAVSystemEndpointController::persistentStoragePath().c_str());
    ::rmdir(root_("/var/run/sonivod").c_str());
    ::mkdir(root_("/shared").c_str(), 0777);
    ASSERT_EQ(::symlink(root_("/shared").c_str(), root_("/var/run/sonivod").c_str()), 0);
    SVDAVSystemEndpointController controller(queue_);
    controller.updateActiveEndpointStatusForGroupLeaderWithUID("B");
    EXPECT_EQ(controller.activeEndpointGroupLeaderUIDs(), std::vector<std::string>{"B"});  // kept in memory
    queue_->sync([] {});
    struct stat st {};
    EXPECT_NE(::stat(root_("/shared/Sonivo_ActiveSystemEndpointInfo.plist").c_str(), &st), 0);
}

class SystemEndpointMessagesTest : public MediaAppTest {};

TEST_F(SystemEndpointMessagesTest, ClientsMakeEndpointsActiveClearThemAndReadTheList) {
    registerClient("com.example.endpoints", "<key>com.zelko.sonivod.route-selection</key><true/>");
    startDaemon();
    auto c = client();
    EXPECT_EQ(errorOf(ask(*c, "0xf0011 SVTAVEL_ROUTE_UID_KEY=s:LEADER-1 SVTAVEL_ROUTE_OPERATION=i:0")), "0");
    EXPECT_FALSE(c->expect("notify kSVSonivoActiveSystemEndpointDidChangeNotification").empty());
    auto uids = request(message(0xf0010));
    const auto* list = uids.get(kSVTavelRouteUIDsKey);
    ASSERT_TRUE(list && list->asArray());
    ASSERT_EQ(list->asArray()->size(), 1u);
    EXPECT_EQ(list->asArray()->front().asString(), "LEADER-1");
    // Without a UID only clearing everything is allowed.
    EXPECT_EQ(errorOf(ask(*c, "0xf0011 SVTAVEL_ROUTE_OPERATION=i:0")), "6");
    EXPECT_EQ(request(message(0xf0010)).get(kSVTavelRouteUIDsKey)->asArray()->size(), 1u);
    EXPECT_EQ(errorOf(ask(*c, "0xf0011 SVTAVEL_ROUTE_OPERATION=i:1")), "0");
    EXPECT_TRUE(request(message(0xf0010)).get(kSVTavelRouteUIDsKey)->asArray()->empty());
    // Changing the list takes the route-selection entitlement.
    auto m = message(0xf0011);
    m.set(kSVTavelRouteOperationKey, platform::tavel::Object::int64(1));
    EXPECT_EQ(request(m).getUInt64(kSVTavelErrorCodeKey), kSVErrorCodeNotEntitled);
}

// An origin that goes clears the endpoint its device leads, told by the device info given when
// it was registered; an origin without device info, or whose device leads none, changes nothing.
TEST_F(SystemEndpointMessagesTest, AnOriginThatUnregistersClearsTheEndpointItsDeviceLeads) {
    registerClient("com.example.endpoints", "<key>com.zelko.sonivod.route-selection</key><true/>");
    startDaemon();
    auto c = client();
    auto activeUIDs = [&] {
        std::vector<std::string> out;
        auto reply = request(message(0xf0010));
        const auto* list = reply.get(kSVTavelRouteUIDsKey);
        if (list && list->asArray())
            for (const auto& uid : *list->asArray()) out.push_back(std::string(uid.asString().value_or("?")));
        return out;
    };
    EXPECT_EQ(errorOf(ask(*c, "0xf0011 SVTAVEL_ROUTE_UID_KEY=s:LEADER-1 SVTAVEL_ROUTE_OPERATION=i:0")), "0");
    const struct {
        const char* registered;
        const char* unregistered;
        std::vector<std::string> left;
    } cases[] = {
        {"o:78,Plain", "o:78,Plain", {"LEADER-1"}},
        {"o:79,Other,LEADER-2", "o:79,Other", {"LEADER-1"}},
        // Asked away without its device info: the registered origin's counts.
        {"o:77,Living,LEADER-1", "o:77,Living", {}},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(errorOf(ask(*c, std::string("0xf019 SVTAVEL_ORIGIN_DATA_KEY=") + k.registered)), "0");
        EXPECT_EQ(activeUIDs(), std::vector<std::string>{"LEADER-1"}) << k.registered;
        EXPECT_EQ(errorOf(ask(*c, std::string("0xf01a SVTAVEL_ORIGIN_DATA_KEY=") + k.unregistered)), "0");
        EXPECT_EQ(activeUIDs(), k.left) << k.registered;
    }
    EXPECT_NE(
        log().find(
            "Clearing active system endpoint due to origin de-registration (group leader ID = LEADER-1)"),
        std::string::npos);
}

}  // namespace
}  // namespace sonivod_testing
