// State restoration end to end, with real processes: an app that scans and connects in the
// background is killed, its record waits as a zombie and is archived; the daemon itself is
// restarted, reads the record back, scans and connects again, and relaunches the app, whose
// new process takes the record over.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "Server/core/apps/StateRestoration.h"
#include "Server/core/messaging/TavelArgs.h"
#include "Server/core/messaging/TavelServer.h"
#include "Server/core/tests/Plistlib.h"
#include "Server/core/tests/TestPrograms.h"
#include "Server/platform/DebugSettings.h"
#include "platform/apps/Apps.h"
#include "platform/prefs/Preferences.h"
#include "platform/queue/Queue.h"
#include "platform/tavel/tests/PeerProcess.h"
#include "testing/scratch/ScratchRoot.h"
#include "testing/scratch/ThreadStacks.h"
#include "testing/stack/TestHost.h"
#include "testing/vcontroller/Air.h"
#include "testing/vcontroller/Controller.h"
#include "tools/tavelctl/MessageText.h"

namespace {

using namespace std::chrono_literals;
using platform::tavel::Object;
using tethrad_test::readWithPlistlib;
using vctest::operator+;

constexpr const char* kBundle = "com.example.restorable";

// A wait that runs out shows the threads of the processes this test started.
bool eventually(const std::function<bool()>& condition) {
    return zelko::testing::waitUntil(condition, 15s, "the daemon or its apps");
}

// An app of the entitlement registry whose executable is a private copy of the LE test
// client, so that it is started as the daemon starts apps (without arguments) and no other
// test's client counts as one of its processes. Each run takes its FIFO and output file from
// "<executable>.args", written by prepare().
class App {
  public:
    App(const zelko::testing::ScratchRoot& root, std::initializer_list<const char*> entitlements)
        : root_(root), exe_(root("/Applications/Restorable")) {
        std::filesystem::create_directories(root("/Applications"));
        std::filesystem::copy_file(tethrad_test::programBesideTest("tethrad_le_client"), exe_);
        std::string list;
        for (const char* e : entitlements) list += std::string("<key>") + e + "</key><true/>";
        root.writeFile("/etc/tavel/entitlements.d/restorable.plist",
                       "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Executable</key><string>" +
                           exe_ + "</string><key>SigningIdentifier</key><string>" + kBundle +
                           "</string><key>BundleIdentifier</key><string>" + kBundle +
                           "</string><key>Entitlements</key><dict>" + list + "</dict></dict></plist>");
    }
    ~App() {
        if (fd_ >= 0) ::close(fd_);
        kill();
    }
    // The next run reads this FIFO and prints to its own file.
    void prepare(const std::string& tag) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        fifo_ = root_("/app-" + tag + ".fifo");
        out_ = root_("/app-" + tag + ".out");
        read_ = 0;
        kept_.clear();
        ::mkfifo(fifo_.c_str(), 0600);
        std::ofstream(exe_ + ".args") << kTavelLeAttributeService << "\n" << fifo_ << "\n" << out_ << "\n";
    }
    void launch() { platform::apps::launchApplication(kBundle, platform::queue::Queue::global(), nullptr); }
    // Waits until a run reads the FIFO and has said it is ready.
    bool attach() {
        if (!eventually([&] {
                fd_ = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                return fd_ >= 0;
            }))
            return false;
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
        return eventually([&] { return nextLine().has_value(); });
    }
    void send(int64_t id, const std::string& args) {
        std::string line = "send {\"kRKMsgId\":" + std::to_string(id) + ",\"kRKMsgArgs\":" + args + "}\n";
        EXPECT_EQ(::write(fd_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }
    void checkIn() {
        send(1, std::string("{\"kRKMsgArgName\":\"") + kBundle +
                    "\",\"kRKMsgArgType\":0,\"kRKMsgArgVersion\":20161219,\"kRKMsgArgOptions\":"
                    "{\"kRKInitOptionRestoreIdentifier\":\"scanner\"}}");
    }
    // The next message of the daemon with this id, waited for (others read meanwhile are kept).
    std::optional<Object> next(int64_t id) {
        std::optional<Object> found;
        eventually([&] {
            while (auto line = nextLine()) {
                std::string error;
                if (line->rfind("msg ", 0) != 0) continue;
                if (auto o = tavelctl::parseJson(line->substr(4), error)) kept_.push_back(*o);
            }
            for (auto it = kept_.begin(); it != kept_.end(); ++it)
                if (it->getInt64(kRKMsgId) == id) {
                    found = *it;
                    kept_.erase(it);
                    return true;
                }
            return false;
        });
        return found;
    }
    pid_t pid() const { return platform::apps::processIDForApplication(kBundle); }
    // Ends every run of the app, as the system kills an app.
    void kill() {
        for (int i = 0; i < 100; ++i) {
            pid_t p = pid();
            if (p == 0) return;
            ::kill(p, SIGKILL);
            eventually([&] { return !platform::apps::processExists(p); });
        }
    }

  private:
    // A whole line of the run's output that was not read yet.
    std::optional<std::string> nextLine() {
        std::ifstream in(out_);
        in.seekg(static_cast<std::streamoff>(read_));
        std::string line;
        if (!std::getline(in, line) || in.eof()) return std::nullopt;
        read_ += line.size() + 1;
        return line;
    }
    const zelko::testing::ScratchRoot& root_;
    const std::string exe_;
    std::string fifo_, out_;
    size_t read_ = 0;
    std::vector<Object> kept_;
    int fd_ = -1;
};

class RestorationDaemonTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root.writeFile("/dev/uart.bluetooth", "");
        controller = &air.addController();
        ASSERT_TRUE(controller->openFifos(root.path() + "/ctrl"));
        // The restoration file is read as soon as the daemon starts.
        ASSERT_TRUE(platform::prefs::setValue(
            "LE", platform::Value::dictionary({{"RestorationReadDelayMs", platform::Value(0)}}),
            platform::prefs::Domain(DebugSettings::kDomain)));
    }
    std::unique_ptr<zelko::testing::PeerProcess> startDaemon() {
        return std::make_unique<zelko::testing::PeerProcess>(
            "tethrad", std::vector<std::string>{},
            std::vector<std::pair<std::string, std::string>>{
                {"ZELKO_LOG_FILE", "/var/log/tethrad.log"},
                {"BT_HCI_TRANSPORT", "VIRT:VIRT:" + root.path() + "/ctrl"},
                {"BT_DEVICE_ADDRESS", "02:00:00:00:00:01"}});
    }
    size_t logCount(const std::string& text) {
        std::string log = root.readFile("/var/log/tethrad.log");
        size_t n = 0;
        for (size_t p = log.find(text); p != std::string::npos; p = log.find(text, p + 1)) ++n;
        return n;
    }
    bool waitForLog(const std::string& text, size_t count = 1) {
        return eventually([&] { return logCount(text) >= count; });
    }
    // The peer: a bare host that advertises, connectable, the Battery service.
    void advertise(vctest::TestHost& host) {
        host.command(0x2006, vctest::le16(0x0020) + vctest::le16(0x0020) + vctest::Bytes{0, 0, 0} +
                                 vctest::fill(6) + vctest::Bytes{7, 0});
        vctest::Bytes data{2, 0x01, 0x06, 3, 0x03, 0x0F, 0x18};
        host.command(0x2008, vctest::Bytes{uint8_t(data.size())} + data + vctest::fill(31 - data.size()));
        host.command(0x200A, {1});
    }
    zelko::testing::ScratchRoot root;
    zelko::testing::vcontroller::Air air;
    zelko::testing::vcontroller::Controller* controller = nullptr;
};

TEST_F(RestorationDaemonTest, AKilledAppOutlivesADaemonRestartAndIsRelaunchedIntoItsRecord) {
    zelko::testing::vcontroller::Controller& peerController = air.addController();
    // A bare host does not take part in a PHY or data length update: the link is ready at once.
    peerController.setLeFeatures({0x01, 0, 0, 0, 0, 0, 0, 0});
    vctest::TestHost peer{peerController.openSocketPair()};
    peer.command(0x0C03);
    peer.command(0x0C01, vctest::fill(7, 0xFF) + vctest::Bytes{0x3F});
    peer.command(0x2001, {0x5F, 0x08, 0, 0, 0, 0, 0, 0});
    advertise(peer);

    App app(root, {"com.zelko.developer.bluetooth-central-background"});
    auto daemon = startDaemon();
    ASSERT_TRUE(waitForLog("Stack: STACK_BUSY -> STACK_READY"));

    // The app scans for the peer's service and connects to it.
    app.prepare("first");
    app.launch();
    ASSERT_TRUE(app.attach());
    app.checkIn();
    ASSERT_TRUE(app.next(4));
    app.send(44, "{\"kRKMsgArgUUIDs\":[{\"$data\":\"GA8=\"}],\"kRKMsgArgOptions\":{}}");
    auto found = app.next(48);
    ASSERT_TRUE(found);
    const Object* device =
        found->get(kRKMsgArgs) ? found->get(kRKMsgArgs)->get("kRKMsgArgDeviceUUID") : nullptr;
    ASSERT_TRUE(device);
    const std::string deviceJson = tavelctl::toJson(*device, 0);
    app.send(46, "{\"kRKMsgArgDeviceUUID\":" + deviceJson + ",\"kRKMsgArgOptions\":{}}");
    ASSERT_TRUE(app.next(49)) << root.readFile("/var/log/tethrad.log");
    ASSERT_TRUE(peer.leEvent(0x01, std::chrono::milliseconds(10000)));

    // Killed, the app leaves its record waiting, and the file holds it.
    app.kill();
    ASSERT_TRUE(waitForLog(std::string("Session ") + kBundle + " is restorable, persisting"));
    const std::string file = restoration::filePath();
    const std::string archived = std::string("centralSessions ") + kBundle + " - scanner data\n";
    EXPECT_EQ(readWithPlistlib(file), archived);

    // The daemon ends; the file stays for the next one.
    daemon->kill(SIGTERM);
    EXPECT_EQ(daemon->wait(), 0);
    EXPECT_EQ(readWithPlistlib(file), archived);

    // The next daemon resets the controller, which takes the link down: the peer advertises
    // again for the restored record's scan.
    app.prepare("relaunched");
    daemon = startDaemon();
    ASSERT_TRUE(peer.event(0x05, std::chrono::milliseconds(15000)));
    advertise(peer);
    ASSERT_TRUE(waitForLog("restoreAppSessions - restorationData:"));
    ASSERT_TRUE(waitForLog(std::string("(RKSR) Resurrecting zombie application ") + kBundle));

    // The relaunched app checks in with its restore identifier and gets its record back, its
    // restore state first.
    ASSERT_TRUE(app.attach());
    app.checkIn();
    ASSERT_TRUE(app.next(4));
    auto restored = app.next(55);
    ASSERT_TRUE(restored) << root.readFile("/var/log/tethrad.log");
    EXPECT_NE(tavelctl::toJson(*restored, 0).find(deviceJson), std::string::npos)
        << tavelctl::toJson(*restored, 0);
    EXPECT_TRUE(waitForLog(std::string("(RKSR) Restoring zombie'd central session")));
    EXPECT_EQ(logCount("(RKSR) Reaping Disconnected Session"), 0u);

    app.kill();
    daemon->kill(SIGTERM);
    EXPECT_EQ(daemon->wait(), 0);
}

}  // namespace
