#pragma once

// tethrad itself as a process in a scratch root, on a virtual controller of this process's air,
// stopped and started again; its log read back from the file of each run. The run's peer
// (peerhost) can join it on a second controller of the air.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/tavel/tests/PeerProcess.h"
#include "stack/runtime/types.h"
#include "testing/packages/PackageBuilder.h"
#include "testing/scratch/ScratchRoot.h"
#include "testing/scratch/ThreadStacks.h"
#include "testing/stack/bd_addr.h"
#include "testing/vcontroller/Air.h"
#include "testing/vcontroller/Controller.h"

namespace pairing_test {

class TethradInRoot : public ::testing::Test {
  protected:
    void SetUp() override {
        root.writeFile("/dev/uart.bluetooth", "");
        controller = &air.addController();
        ASSERT_TRUE(controller->openFifos(root.path() + "/ctrl"));
    }
    // Each run logs to its own file, so a wait never sees an earlier run's line.
    std::unique_ptr<zelko::testing::PeerProcess> start() {
        logName = "/var/log/tethrad-" + std::to_string(++runs) + ".log";
        return std::make_unique<zelko::testing::PeerProcess>(
            TETHRAD_PATH, std::vector<std::string>{},
            std::vector<std::pair<std::string, std::string>>{
                {"ZELKO_LOG_FILE", logName},
                {"BT_HCI_TRANSPORT", "VIRT:VIRT:" + root.path() + "/ctrl"},
                {"BT_DEVICE_ADDRESS", "02:00:00:00:00:01"}});
    }
    std::string logText() {
        std::ifstream in(root(logName));
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Up to `seconds` (30 unless told) for the line in this run's log; a wait that runs out
    // shows the threads of the processes this test started.
    // With `after`, only a line that comes after the first line holding `after` counts.
    bool waitForLog(const std::string& text, int seconds = 30, const std::string& after = {}) {
        return zelko::testing::waitUntil(
            [&] {
                const std::string log = logText();
                const size_t from = after.empty() ? 0 : log.find(after);
                return from != std::string::npos && log.find(text, from) != std::string::npos;
            },
            std::chrono::seconds(seconds), "\"" + text + "\" in tethrad's log");
    }
    void stop(std::unique_ptr<zelko::testing::PeerProcess>& daemon) {
        daemon->kill(SIGTERM);
        const int status = daemon->wait();
        if (status != 0) {
            const std::string log = logText();
            ADD_FAILURE() << "the daemon ended " << status << "; its log ends:\n"
                          << log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
        }
        daemon.reset();
    }

#ifdef PEERHOST_PATH
    // The run's peer on a second controller of the air, driven through its control socket.
    std::unique_ptr<zelko::testing::PeerProcess> startPeer(std::vector<std::string> arguments = {}) {
        zelko::testing::vcontroller::Controller& c = air.addController();
        EXPECT_TRUE(c.openFifos(root.path() + "/peerctrl"));
        peerAddress = stacktest::toBdAddr(c.address());
        root.writeFile("/peer/home/.keep", "");
        arguments.insert(arguments.begin(), {"--control", root("/peer.control")});
        return std::make_unique<zelko::testing::PeerProcess>(
            PEERHOST_PATH, arguments,
            std::vector<std::pair<std::string, std::string>>{{"ZELKO_ROOT", root("/peer")},
                                                             {"HOME", root("/peer/home")},
                                                             {"BT_HCI_TRANSPORT", "VIRT:VIRT:" + root.path() + "/peerctrl"}});
    }
    // The peer's answer to one command (its lines, then its exit status).
    std::string peerctl(const std::string& command) {
        return shell("'" PEERHOST_PATH "' ctl --control '" + root("/peer.control") + "' " + command + " 2>&1; echo $?");
    }
#endif
    // A tool that hangs is ended after three minutes, and the case fails on its answer.
    std::string shell(const std::string& cmd) {
        std::string out;
        FILE* p = ::popen(("timeout -k 5 180 sh -c " + zelko::testing::shellQuoted(cmd)).c_str(), "r");
        if (!p) return "";
        char buf[512];
        while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        ::pclose(p);
        return out;
    }

    zelko::testing::ScratchRoot root;
    zelko::testing::vcontroller::Air air;
    zelko::testing::vcontroller::Controller* controller = nullptr;
    std::string logName;
    int runs = 0;
    BD_ADDR peerAddress{};  // the peer's controller, once started
};

}  // namespace pairing_test
