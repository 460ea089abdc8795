#pragma once

// tethrad itself as a process in a scratch root, on a virtual controller of this process's air,
// stopped and started again; its log read back from the file of each run.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/tavel/tests/PeerProcess.h"
#include "testing/scratch/ScratchRoot.h"
#include "testing/scratch/ThreadStacks.h"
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

    zelko::testing::ScratchRoot root;
    zelko::testing::vcontroller::Air air;
    zelko::testing::vcontroller::Controller* controller = nullptr;
    std::string logName;
    int runs = 0;
};

}  // namespace pairing_test
