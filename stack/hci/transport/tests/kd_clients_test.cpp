#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/Log.h"
#include "platform/runloop/RunLoop.h"
#include "stack/core/stack_reset.h"
#include "stack/hci/transport/KDBTDebug.h"
#include "stack/hci/transport/kd_service.h"
#include "stack/hci/transport/zelkobt_mgmt.h"
#include "testing/scratch/ScratchRoot.h"

namespace {

using platform::runloop::RunLoop;

struct Call {
    kd_object_t connection;
    uint32_t selector;
    std::vector<uint64_t> scalars;
    std::string structure;
};

// Stands in for the driver's kernel services, which Linux does not have: named services that
// can be present or not, openable or not, and methods that answer a set code. Asynchronous
// methods complete from another thread, as the kernel would.
class FakeKernelServices : public KDServiceInterface {
  public:
    std::set<std::string> present;
    kd_return_t openResult = KD_SUCCESS;
    kd_return_t methodResult = KD_SUCCESS;
    kd_return_t asyncResult = 0x1234;
    std::atomic<int> matches{0}, releases{0}, opens{0}, closes{0};
    std::vector<Call> calls;
    std::vector<std::thread> completers;
    std::shared_ptr<KDNotificationPort> lastPort;
    std::promise<void> asyncGate;  // the completion waits for this
    std::shared_future<void> gate = asyncGate.get_future().share();

    ~FakeKernelServices() override {
        for (auto& t : completers) t.join();
    }
    kd_object_t matchService(const char* name) override {
        ++matches;
        return present.count(name) ? 100 + present.size() : 0;
    }
    void releaseService(kd_object_t) override { ++releases; }
    kd_return_t openService(kd_object_t service, uint32_t type, kd_object_t* connection) override {
        ++opens;
        EXPECT_EQ(0u, type);
        if (openResult == KD_SUCCESS) *connection = service + 1000;
        return openResult;
    }
    kd_return_t closeConnection(kd_object_t) override {
        ++closes;
        return KD_SUCCESS;
    }
    kd_return_t callMethod(kd_object_t connection, uint32_t selector, const uint64_t* scalars, uint32_t count,
                           const void* structure, size_t size) override {
        record(connection, selector, scalars, count, structure, size);
        return methodResult;
    }
    kd_return_t callAsyncMethod(kd_object_t connection, uint32_t selector,
                                const std::shared_ptr<KDNotificationPort>& port, KDAsyncCompletion completion,
                                const uint64_t* scalars, uint32_t count, const void* structure,
                                size_t size) override {
        record(connection, selector, scalars, count, structure, size);
        lastPort = port;
        std::weak_ptr<KDNotificationPort> weak = port;
        kd_return_t result = asyncResult;
        auto g = gate;
        completers.emplace_back([weak, completion, result, g] {
            g.wait();
            if (auto p = weak.lock()) p->post([completion, result] { completion(result); });
        });
        return methodResult;
    }

  private:
    void record(kd_object_t connection, uint32_t selector, const uint64_t* scalars, uint32_t count,
                const void* structure, size_t size) {
        Call c{connection, selector, std::vector<uint64_t>(scalars, scalars + count),
               structure ? std::string(static_cast<const char*>(structure), size) : std::string()};
        calls.push_back(c);
    }
};

class KernelClients : public ::testing::Test {
  protected:
    void SetUp() override {
        OI_Stack_ResetAll();
        platform::log::Settings s;
        s.file = "/var/log/system.log";
        platform::log::configure(s);
        zelkobt_mgmt_reset();
        KD_SetServiceInterface(&fake_);
    }
    void TearDown() override {
        KD_SetServiceInterface(nullptr);
        zelkobt_mgmt_reset();
        platform::log::configure({});
        OI_Stack_ResetAll();
    }
    std::string logText() { return root_.readFile("/var/log/system.log"); }
    bool logged(const std::string& text) { return logText().find(text) != std::string::npos; }

    zelko::testing::ScratchRoot root_;
    FakeKernelServices fake_;
};

// ---- Management client ----------------------------------------------------------------------

TEST_F(KernelClients, LinuxHasNoManagementService) {
    KD_SetServiceInterface(nullptr);
    uint8_t mask[32] = {};
    EXPECT_EQ(KERN_FAILURE, zelkobt_set_trace_mode(1));
    EXPECT_EQ(KERN_FAILURE, zelkobt_set_trace_mask(mask));
    EXPECT_EQ(KERN_FAILURE, zelkobt_trigger_capture(7));
    EXPECT_TRUE(logged("zelkobt_set_trace_mode: zelkobt_mgmt_connect returned 0x00000005"));
}

TEST_F(KernelClients, MissingServiceIsLookedUpOnce) {
    EXPECT_EQ(KERN_FAILURE, zelkobt_mgmt_connect());
    EXPECT_EQ(KERN_FAILURE, zelkobt_set_trace_level(2));
    EXPECT_EQ(KERN_FAILURE, zelkobt_general_debug(9, "x", 1));
    EXPECT_EQ(1, fake_.matches.load());
    EXPECT_TRUE(fake_.calls.empty());
}

TEST_F(KernelClients, ManagementCallsPassTheirSelectorsAndValues) {
    fake_.present.insert(ZELKOBT_MGMT_SERVICE_NAME);
    uint8_t mask[32];
    for (int i = 0; i < 32; ++i) mask[i] = static_cast<uint8_t>(i);
    const uint32_t timeout = 0x01020304, reason = 0xA0B0C0D0;
    ASSERT_EQ(KD_SUCCESS, zelkobt_set_trace_mode(3));
    ASSERT_EQ(KD_SUCCESS, zelkobt_set_trace_level(4));
    ASSERT_EQ(KD_SUCCESS, zelkobt_set_trace_mask(mask));
    ASSERT_EQ(KD_SUCCESS, zelkobt_set_capture_timeout(timeout));
    ASSERT_EQ(KD_SUCCESS, zelkobt_trigger_capture(reason));
    ASSERT_EQ(KD_SUCCESS, zelkobt_general_debug(42, "abc", 3));

    struct {
        uint32_t selector;
        std::string bytes;
    } expected[] = {
        {2, std::string("\x03", 1)},
        {3, std::string("\x04", 1)},
        {4, std::string(reinterpret_cast<char*>(mask), 32)},
        {5, std::string(reinterpret_cast<const char*>(&timeout), 4)},
        {6, std::string(reinterpret_cast<const char*>(&reason), 4)},
        {42, "abc"},
    };
    ASSERT_EQ(std::size(expected), fake_.calls.size());
    for (size_t i = 0; i < fake_.calls.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(expected[i].selector, fake_.calls[i].selector);
        EXPECT_EQ(expected[i].bytes, fake_.calls[i].structure);
        EXPECT_TRUE(fake_.calls[i].scalars.empty());
        EXPECT_EQ(fake_.calls[0].connection, fake_.calls[i].connection);
    }
    // One connection for the process; the service object is not kept.
    EXPECT_EQ(1, fake_.opens.load());
    EXPECT_EQ(1, fake_.releases.load());

    EXPECT_TRUE(logged("zelkobt_mgmt_connect: Service ZelkoBTMgmt connected!"));
    EXPECT_TRUE(logged("zelkobt_set_trace_mode: set to 3!"));
    EXPECT_TRUE(logged("zelkobt_set_trace_level: set to 4!"));
    EXPECT_TRUE(
        logged("zelkobt_set_trace_mask: set to <07060504030201000F0E0D0C0B0A0908"
               "17161514131211101F1E1D1C1B1A1918>!"));
    EXPECT_TRUE(logged("zelkobt_set_capture_timeout: set to 16909060!"));
    EXPECT_TRUE(logged("zelkobt_general_debug: completed!"));
}

TEST_F(KernelClients, ManagementFailures) {
    fake_.present.insert(ZELKOBT_MGMT_SERVICE_NAME);
    fake_.openResult = 0x2BC;
    EXPECT_EQ(KERN_FAILURE, zelkobt_set_trace_mode(1));
    EXPECT_TRUE(logged("zelkobt_mgmt_connect: KDServiceOpen returned 0x000002BC"));
    EXPECT_TRUE(logged("zelkobt_set_trace_mode: zelkobt_mgmt_connect returned 0x00000005"));
    EXPECT_EQ(1, fake_.releases.load());

    // A service that was there but could not be opened is tried again.
    fake_.openResult = KD_SUCCESS;
    fake_.methodResult = 0x2C2;
    EXPECT_EQ(0x2C2, zelkobt_set_trace_level(1));
    EXPECT_TRUE(logged("zelkobt_set_trace_level: KDConnectCallMethod returned 0x000002C2"));
    EXPECT_FALSE(logged("zelkobt_set_trace_level: set to"));

    // A driver that does not support captures is answered quietly.
    fake_.methodResult = kKDReturnUnsupported;
    EXPECT_EQ(kKDReturnUnsupported, zelkobt_trigger_capture(1));
    EXPECT_FALSE(logged("zelkobt_trigger_capture"));
    fake_.methodResult = 0x2C2;
    EXPECT_EQ(0x2C2, zelkobt_trigger_capture(1));
    EXPECT_TRUE(logged("zelkobt_trigger_capture: KDConnectCallMethod returned 0x000002C2"));
}

// ---- Debug client -------------------------------------------------------------------------

// A run loop served by its own thread.
class LoopThread {
  public:
    LoopThread() {
        auto ready = std::make_shared<std::promise<std::shared_ptr<RunLoop>>>();
        auto f = ready->get_future();
        thread_ = std::thread([ready] {
            ready->set_value(RunLoop::current());
            RunLoop::current()->run();
        });
        loop_ = f.get();
    }
    ~LoopThread() {
        loop_->stop();
        thread_.join();
    }
    const std::shared_ptr<RunLoop>& loop() const { return loop_; }
    std::thread::id id() const { return thread_.get_id(); }
    // Returns once the loop has run everything given to it before.
    void sync() {
        auto turned = std::make_shared<std::promise<void>>();
        auto f = turned->get_future();
        loop_->perform([turned] { turned->set_value(); });
        f.wait();
    }

  private:
    std::thread thread_;
    std::shared_ptr<RunLoop> loop_;
};

TEST_F(KernelClients, DebugClientWithoutServiceLeavesNothingOpen) {
    // Nobody serves this loop: a failed creation must not wait for it.
    auto idle = std::async(std::launch::async, [] { return RunLoop::current(); }).get();
    EXPECT_EQ(nullptr, KDBTDebug::create(idle));
    EXPECT_EQ(nullptr, KDBTDebug::create(nullptr));
    EXPECT_EQ(0, fake_.opens.load());
    EXPECT_TRUE(logged("KDBTDebug::init: could not get matching service"));

    fake_.present.insert(KDBTDEBUG_SERVICE_NAME);
    fake_.openResult = 0x2BC;
    EXPECT_EQ(nullptr, KDBTDebug::create(idle));
    EXPECT_TRUE(logged("KDBTDebug::init: could not open service: 0x2bc"));
    EXPECT_EQ(fake_.matches.load() - 2, fake_.releases.load());  // the two misses matched nothing

    KD_SetServiceInterface(nullptr);  // the Linux interface
    EXPECT_EQ(nullptr, KDBTDebug::create(idle));
}

TEST_F(KernelClients, CoreDumpNeedsARunLoop) {
    fake_.present.insert(KDBTDEBUG_SERVICE_NAME);
    auto debug = KDBTDebug::create(nullptr);
    ASSERT_NE(nullptr, debug);
    EXPECT_EQ(kKDReturnNotReady, debug->coreDump(4096, "/tmp/x", nullptr, nullptr));
    EXPECT_TRUE(logged("KDBTDebug::coreDump: no callback"));
    EXPECT_TRUE(logged("KDBTDebug::coreDump: no async port"));
    EXPECT_TRUE(fake_.calls.empty());
    debug.reset();
    EXPECT_EQ(1, fake_.closes.load());
    EXPECT_EQ(1, fake_.releases.load());
}

struct DumpResult {
    std::promise<std::pair<kd_return_t, std::thread::id>> promise;
};
void onDump(void* context, kd_return_t result) {
    static_cast<DumpResult*>(context)->promise.set_value({result, std::this_thread::get_id()});
}

TEST_F(KernelClients, CoreDumpCompletesOnTheRunLoop) {
    fake_.present.insert(KDBTDEBUG_SERVICE_NAME);
    LoopThread loop;

    auto debug = KDBTDebug::create(loop.loop());
    ASSERT_NE(nullptr, debug);
    DumpResult result;
    ASSERT_EQ(KD_SUCCESS, debug->coreDump(0x100000010ull, "/var/log/core.bin", onDump, &result));
    ASSERT_EQ(1u, fake_.calls.size());
    EXPECT_EQ(0u, fake_.calls[0].selector);
    EXPECT_EQ(std::vector<uint64_t>{0x100000010ull}, fake_.calls[0].scalars);
    EXPECT_EQ(std::string("/var/log/core.bin\0", 18), fake_.calls[0].structure);
    EXPECT_TRUE(logged("KDBTDebug::coreDump: size 16"));

    fake_.asyncGate.set_value();
    auto f = result.promise.get_future();
    ASSERT_EQ(std::future_status::ready, f.wait_for(std::chrono::seconds(10)));
    auto [code, thread] = f.get();
    EXPECT_EQ(0x1234, code);
    EXPECT_EQ(loop.id(), thread);

    debug.reset();  // from another thread than the loop's: waits for the teardown there
    EXPECT_TRUE(logged("KDBTDebug::~KDBTDebug: --done"));
    EXPECT_EQ(1, fake_.closes.load());
}

TEST_F(KernelClients, CompletionAfterDestructionIsDropped) {
    fake_.present.insert(KDBTDEBUG_SERVICE_NAME);
    DumpResult result;
    LoopThread loop;
    auto debug = KDBTDebug::create(loop.loop());
    ASSERT_NE(nullptr, debug);
    ASSERT_EQ(KD_SUCCESS, debug->coreDump(1, "p", onDump, &result));
    debug.reset();
    fake_.asyncGate.set_value();
    for (auto& t : fake_.completers) t.join();
    fake_.completers.clear();
    loop.sync();
    EXPECT_EQ(std::future_status::timeout,
              result.promise.get_future().wait_for(std::chrono::milliseconds(0)));
}

TEST_F(KernelClients, LoggingMethods) {
    fake_.present.insert(KDBTDEBUG_SERVICE_NAME);
    auto debug = KDBTDebug::create(nullptr);
    ASSERT_NE(nullptr, debug);
    fake_.methodResult = 0x2C0;
    EXPECT_EQ(0x2C0, debug->enableLogging(65536, 3));
    EXPECT_EQ(0x2C0, debug->disableLogging());
    EXPECT_EQ(0x2C0, debug->dumpLogs("/var/log/driver.log"));
    ASSERT_EQ(3u, fake_.calls.size());
    EXPECT_EQ(1u, fake_.calls[0].selector);
    EXPECT_EQ((std::vector<uint64_t>{65536, 3}), fake_.calls[0].scalars);
    EXPECT_EQ(2u, fake_.calls[1].selector);
    EXPECT_TRUE(fake_.calls[1].scalars.empty() && fake_.calls[1].structure.empty());
    EXPECT_EQ(3u, fake_.calls[2].selector);
    EXPECT_EQ(std::string("/var/log/driver.log\0", 20), fake_.calls[2].structure);
    EXPECT_TRUE(logged("KDBTDebug::enableLogging: bufferSize 65536, numReads 3"));
    EXPECT_TRUE(logged("KDBTDebug::disableLogging: "));
    EXPECT_TRUE(logged("KDBTDebug::dumpLogs: "));
}

}  // namespace
