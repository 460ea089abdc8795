// The bounded load against a running tethrad: many clients of its general message service at
// once, a flood of requests on one connection and slow clients meanwhile, and an RPC client
// looking up device records without end; every client served, the daemon's descriptors,
// records and memory within their bounds.
#include <gtest/gtest.h>


#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Server/core/RpcInterface.h"
#include "Server/core/SessionManager.h"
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

// tethrad on a virtual controller in a scratch root, serving and done opening what its host
// stack keeps open (the baseline of descriptors).
class TethradLoad : public ::testing::Test {
  protected:
    void SetUp() override {
        root.writeFile("/dev/uart.bluetooth", "");
        ASSERT_TRUE(air.addController().openFifos(root.path() + "/ctrl"));
        load::raiseDescriptorLimit();
        daemon = std::make_unique<zelko::testing::PeerProcess>(
            "tethrad", std::vector<std::string>{},
            std::vector<std::pair<std::string, std::string>>{
                {"ZELKO_LOG_FILE", "/var/log/tethrad.log"},
                {"BT_DEVICE_ADDRESS", "02:00:00:00:00:01"},
                {"BT_HCI_TRANSPORT", "VIRT:VIRT:" + root.path() + "/ctrl"}});
        bool up = false;
        for (int i = 0; i < 1000 && !up; ++i) {
            std::string log = root.readFile("/var/log/tethrad.log");
            up = log.find("Registering Tavel service \"" + std::string(kTavelGeneralService) + "\"") !=
                     std::string::npos &&
                 log.find("Stack: STACK_BUSY -> STACK_READY") != std::string::npos;
            if (!up) std::this_thread::sleep_for(10ms);
        }
        ASSERT_TRUE(up);
    }
    zelko::testing::ScratchRoot root;
    // The daemon's host stack runs on a virtual controller.
    zelko::testing::vcontroller::Air air;
    std::unique_ptr<zelko::testing::PeerProcess> daemon;
};

TEST_F(TethradLoad, ManyClientsAFloodAndSlowClientsAreAllServed) {
    load::Options options;
    // A message no handler takes is answered at once: the daemon's cheapest request.
    auto r = load::run(kTavelGeneralService, tavelClientMessage(1), daemon->pid(), options);
    load::expectAllServedWithinBounds(r, options);
}

// An RPC client driving commands through a FIFO, one answer line each.
class RpcClient {
  public:
    RpcClient(zelko::testing::ScratchRoot& root, const std::string& name) : fifo_(root.path() + "/" + name + ".fifo") {
        ::mkfifo(fifo_.c_str(), 0600);
        process_ = std::make_unique<zelko::testing::PeerProcess>("tethrad_rpc_client",
                                                                 std::vector<std::string>{rpc::kServiceName, fifo_});
        fd_ = ::open(fifo_.c_str(), O_WRONLY);
        EXPECT_EQ(process_->readLine().rfind("ready", 0), 0u);
    }
    ~RpcClient() {
        say("exit");
        ::close(fd_);
    }
    std::string ask(const std::string& line) {
        say(line);
        return process_->readLine();
    }
    // A new session's handle ("" when refused).
    std::string attach(const std::string& name) {
        std::string answer = ask("attach " + name);
        if (answer.rfind("attach 0 ", 0) != 0) return {};
        return answer.substr(9, answer.find(' ', 9) - 9);
    }

  private:
    void say(const std::string& line) {
        const std::string l = line + "\n";
        EXPECT_EQ(::write(fd_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
    }
    std::string fifo_;
    std::unique_ptr<zelko::testing::PeerProcess> process_;
    int fd_ = -1;
};

// One client looks up 100,000 addresses per session, session after session: each session gets
// its capped share of handles (the rest refused at once, creating nothing), the records the
// detached sessions leave are bounded, the daemon's memory stays put and other clients are
// served all along.
TEST_F(TethradLoad, DeviceLookupsOfAClientStayBoundedAcrossSessions) {
    uint32_t fromAddress = 0;
    for (uint32_t id = rpc::kBTSessionAttach; id < rpc::kBTSessionAttach + rpc::kRoutineCount && !fromAddress; ++id)
        if (rpc::routineName(id) == "BTDeviceFromAddress") fromAddress = id;
    ASSERT_NE(fromAddress, 0u);
    RpcClient flooder(root, "flooder");
    RpcClient other(root, "other");
    constexpr uint32_t kCalls = 100000;
    constexpr long kUnheldBound = 256;  // the device manager's records that no session holds
    // A few MiB, and what AddressSanitizer holds back of freed memory where it runs.
    constexpr size_t kResidentSlack = load::kResidentGrowthBound - (128u << 20) + (8u << 20);
    const uint32_t cap = SessionManager::kMaxHandlesPerSession;
    // The last "Device records" count of a fresh state dump.
    size_t dumps = 0;
    auto records = [&]() -> long {
        const std::string marker = "statedump: Device records: ";
        daemon->kill(SIGUSR2);
        ++dumps;
        for (int i = 0; i < 3000; ++i) {
            std::string log = root.readFile("/var/log/tethrad.log");
            size_t n = 0, at = std::string::npos;
            for (size_t p = log.find(marker); p != std::string::npos; p = log.find(marker, p + 1)) {
                ++n;
                at = p;
            }
            if (n >= dumps) return std::stol(log.substr(at + marker.size()));
            std::this_thread::sleep_for(10ms);
        }
        return -1;
    };
    size_t firstResident = 0;
    for (uint32_t cycle = 0; cycle < 2; ++cycle) {
        const std::string session = flooder.attach("flood" + std::to_string(cycle));
        ASSERT_FALSE(session.empty());
        EXPECT_EQ(flooder.ask("flood " + std::to_string(fromAddress) + " " + session + " " + std::to_string(kCalls) +
                              " " + std::to_string(1 + cycle * kCalls)),
                  "flood " + std::to_string(cap) + " " + std::to_string(kCalls - cap) + " 0");
        // Held by the session: its own records and no more.
        const long held = records();
        EXPECT_GE(held, static_cast<long>(cap));
        EXPECT_LE(held, static_cast<long>(cap) + kUnheldBound);
        // Another client is served meanwhile.
        const std::string mine = other.attach("other" + std::to_string(cycle));
        ASSERT_FALSE(mine.empty());
        EXPECT_EQ(other.ask("call " + std::to_string(fromAddress) + " " + mine + " 0x7000000 0").rfind("result 0 ", 0),
                  0u);
        EXPECT_EQ(other.ask("call " + std::to_string(rpc::kBTSessionDetach) + " " + mine), "result 0");
        EXPECT_EQ(flooder.ask("call " + std::to_string(rpc::kBTSessionDetach) + " " + session), "result 0");
        // Detached, the records no session holds are bounded.
        EXPECT_LE(records(), kUnheldBound);
        const size_t resident = load::residentBytes(daemon->pid());
        if (cycle == 0) firstResident = resident;
        else EXPECT_LE(resident, firstResident + kResidentSlack) << "cycle " << cycle;
    }
    daemon->kill(SIGTERM);
    EXPECT_EQ(daemon->wait(), 0);
}

}  // namespace
