/*
 * Tests the configuration loader and the script service from end to end. The loader test writes
 * one property list with good values and one with bad values below a scratch root. The service
 * test joins a virtual controller, its control server, the Server and a client connection, so a
 * script travels from the client through answer() to the control socket and its effect is seen on
 * the controller.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "platform/paths/paths.h"
#include "platform/tavel/Connection.h"
#include "platform/vexlo/Vexlo.h"
#include "testing/scratch/ScratchRoot.h"
#include "testing/vcontroller/Air.h"
#include "testing/vcontroller/ControlServer.h"
#include "testing/vcontroller/Controller.h"

namespace {

namespace vc = zelko::testing::vcontroller;
using platform::tavel::Object;

// Wraps the given key and value elements in a complete XML property list; the entries are inserted
// as they are, without escaping.
std::string plist(const std::string& entries) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + entries + "</dict></plist>\n";
}

// Builds the message shape answer() expects: the script's name sits in a nested "kMsgArgs"
// dictionary, not at the top level.
Object script(const char* name) {
    Object args = Object::dictionary();
    args.set("script", Object::string(name));
    Object m = Object::dictionary();
    m.set("kMsgId", Object::string("RunBuiltinScript"));
    m.set("kMsgArgs", args);
    return m;
}

TEST(Vexlo, TheConfigurationKeepsOnlyValuesOfTheRightType) {
    zelko::testing::ScratchRoot root;
    std::string path = root.writeFile("/etc/zelko/Vexlo.plist",
                                      plist("<key>firmware</key><string>QOB 2.1</string>"
                                            "<key>manufacturer</key><integer>76</integer>"
                                            "<key>controlSocket</key><string>/var/run/c.sock</string>"
                                            "<key>controller</key><integer>2</integer>"));
    platform::vexlo::Config c = platform::vexlo::loadConfig(path);
    EXPECT_EQ(c.firmware, "QOB 2.1");
    EXPECT_EQ(c.manufacturer, 76);
    // The loader returns the path already resolved, so the expected value carries the scratch
    // root.
    EXPECT_EQ(c.controlSocket, root("/var/run/c.sock"));
    EXPECT_EQ(c.controller, 2);
    // One bad value for each key: 128 characters where 127 is the limit, 70000 above 65535, a path
    // without a leading slash, a string where an integer belongs, and a negative index. All fields
    // must stay at their defaults.
    path = root.writeFile("/etc/zelko/Vexlo.plist",
                          plist("<key>firmware</key><string>" + std::string(128, 'x') +
                                "</string>"
                                "<key>manufacturer</key><integer>70000</integer>"
                                "<key>controlSocket</key><string>relative</string>"
                                "<key>controller</key><string>0</string>"
                                "<key>rfkill</key><integer>-1</integer>"));
    c = platform::vexlo::loadConfig(path);
    EXPECT_EQ(c.firmware, "");
    EXPECT_FALSE(c.manufacturer);
    EXPECT_EQ(c.controlSocket, "");
    EXPECT_EQ(c.controller, 0);
    EXPECT_FALSE(c.rfkill);
    // No file, or no dictionary: nothing configured.
    EXPECT_EQ(platform::vexlo::loadConfig(root("/missing")).firmware, "");
}

// The scripts over the service, powering a virtual controller through its control socket.
TEST(Vexlo, ScriptsPowerTheVirtualControllerAndNameTheFirmware) {
    zelko::testing::ScratchRoot root;
    vc::Air air;
    vc::Controller& controller = air.addController();
    vc::ControlServer control(air);
    platform::paths::makeDirectories(root("/var/run"), 0755);
    // The control server has to listen before a script runs, since the service connects to it
    // afresh for each power command.
    ASSERT_TRUE(control.listen(root("/var/run/vc.control")));
    platform::vexlo::Config config;
    config.firmware = "QOB 2.1";
    config.manufacturer = 76;
    config.controlSocket = root("/var/run/vc.control");
    platform::vexlo::Server server(config);
    std::string error;
    ASSERT_TRUE(server.start(&error)) << error;

    auto client = platform::tavel::Connection::createServiceConnection(platform::vexlo::kServiceName);
    client->setEventHandler([](const Object&) {});
    client->resume();
    // The time limit of ten seconds keeps a lost reply from hanging the test.
    auto ask = [&](const Object& m) { return client->sendWithReplySync(m, std::chrono::milliseconds(10000)); };
    Object reply = ask(script("deepsleep"));
    EXPECT_EQ(reply.getInt64("result"), 0);
    // The result code alone would not show that the command reached the controller, so its own
    // state is checked after both power scripts.
    EXPECT_FALSE(controller.responding());
    reply = ask(script("init"));
    EXPECT_EQ(reply.getInt64("result"), 0);
    EXPECT_TRUE(controller.responding());
    reply = ask(script("boot"));
    EXPECT_EQ(reply.getInt64("result"), 0);
    EXPECT_EQ(reply.getString("firmware"), "QOB 2.1");
    EXPECT_EQ(reply.getInt64("manufacturer"), 76);
    // A known message with an unknown script and an unknown message both give 3.
    EXPECT_EQ(ask(script("format")).getInt64("result"), 3);
    Object other = Object::dictionary();
    other.set("kMsgId", Object::string("RunCommand"));
    EXPECT_EQ(ask(other).getInt64("result"), 3);
    client->cancel();
    server.stop();

    // A control socket nobody serves: the power scripts fail.
    config.controlSocket = root("/var/run/nobody.control");
    // answer() is called directly here, as the stopped server would have kept its own copy of the
    // earlier configuration anyway. The connect fails, power() returns false and the result is 1.
    EXPECT_EQ(platform::vexlo::answer(config, script("init")).getInt64("result"), 1);
}

}  // namespace
