// The bounded load against a running tethrad's general message service: many clients at once,
// a flood of requests on one connection and slow clients meanwhile; every client served, the
// daemon's descriptors and memory within their bounds.
#include <gtest/gtest.h>


#include <chrono>
#include <thread>

#include "Server/core/messaging/TavelArgs.h"
#include "Server/core/messaging/TavelServer.h"
#include "platform/tavel/tests/PeerProcess.h"
#include "testing/load/LoadExpectations.h"
#include "testing/scratch/ScratchRoot.h"
#include "testing/vcontroller/Air.h"
#include "testing/vcontroller/Controller.h"

namespace {

namespace load = zelko::testing::load;
using namespace std::chrono_literals;

TEST(TethradLoad, ManyClientsAFloodAndSlowClientsAreAllServed) {
    zelko::testing::ScratchRoot root;
    root.writeFile("/dev/uart.bluetooth", "");
    // The daemon's host stack runs on a virtual controller.
    zelko::testing::vcontroller::Air air;
    ASSERT_TRUE(air.addController().openFifos(root.path() + "/ctrl"));
    load::raiseDescriptorLimit();
    zelko::testing::PeerProcess daemon("tethrad", {},
                                       {{"ZELKO_LOG_FILE", "/var/log/tethrad.log"},
                                        {"BT_DEVICE_ADDRESS", "02:00:00:00:00:01"},
                                        {"BT_HCI_TRANSPORT", "VIRT:VIRT:" + root.path() + "/ctrl"}});
    bool up = false;
    for (int i = 0; i < 1000 && !up; ++i) {
        // Serving, and done opening what its host stack keeps open: the baseline of descriptors.
        std::string log = root.readFile("/var/log/tethrad.log");
        up = log.find("Registering Tavel service \"" + std::string(kTavelGeneralService) + "\"") !=
                 std::string::npos &&
             log.find("Stack: STACK_BUSY -> STACK_READY") != std::string::npos;
        if (!up) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(up);
    load::Options options;
    // A message no handler takes is answered at once: the daemon's cheapest request.
    auto r = load::run(kTavelGeneralService, tavelClientMessage(1), daemon.pid(), options);
    load::expectAllServedWithinBounds(r, options);
}

}  // namespace
