// Accessory events fanned out to client processes.
//
// BM_AccessoryEvents: 100 battery-level events posted by the accessory manager, each delivered
// to 10 client processes over their callback ports (1,000 deliveries), until every client has
// all of them. BM_BareCallbackMgrPosts: as many bare tasks (1,000) through the callback manager's
// queue until all ran: the floor of the queue every delivery goes through.

// g++ 12 at -O2 warns falsely about the variant temporaries of the argument lists.
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Server/accessory/AccessoryManager.h"
#include "Server/core/CallbackMgr.h"
#include "Server/core/RpcInterface.h"
#include "Server/core/SessionManager.h"
#include "Server/managers/Device.h"
#include "platform/machrpc/Rpc.h"
#include "testing/scratch/ScratchRoot.h"

namespace {

constexpr int kClients = 10;
constexpr int kEvents = 100;

std::string besideMe(const char* name) {
    std::string self(4096, '\0');
    ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size());
    self.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return self.substr(0, self.rfind('/') + 1) + name;
}

// A client process: its standard input (closed to end it) and output (a line per batch).
struct ClientProcess {
    pid_t pid = -1;
    int in = -1, out = -1;
    explicit ClientProcess(const std::string& batch) {
        int toChild[2], fromChild[2];
        // Close-on-exec: another client must not hold this one's input open.
        if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) return;
        const std::string program = besideMe("bench_accessory_client");
        pid = ::fork();
        if (pid == 0) {
            ::dup2(toChild[0], 0);
            ::dup2(fromChild[1], 1);
            ::execl(program.c_str(), program.c_str(), rpc::kServiceName, batch.c_str(), nullptr);
            ::_exit(127);
        }
        ::close(toChild[0]);
        ::close(fromChild[1]);
        in = toChild[1];
        out = fromChild[0];
    }
    ~ClientProcess() {
        if (in >= 0) ::close(in);
        if (pid > 0) ::waitpid(pid, nullptr, 0);
        if (out >= 0) ::close(out);
    }
    std::string line() {
        std::string l;
        char c;
        while (::read(out, &c, 1) == 1 && c != '\n') l.push_back(c);
        return l;
    }
};

struct Daemon {
    zelko::testing::ScratchRoot root;
    std::shared_ptr<platform::queue::Queue> queue = platform::queue::Queue::createSerial("bench.accessory");
    std::shared_ptr<platform::machrpc::Server> server;
    Daemon() {
        installAccessoryRoutines();
        CallbackMgr::instance()->init();
        AccessoryManagerPeers p;
        p.deviceHandle = [](uint32_t handle, Device*) { return handle; };
        AccessoryManager::instance()->setPeers(p);
        rpc::setRpcQueue(queue);
        std::string error;
        auto listener = platform::tavel::Connection::createServiceListener(rpc::kServiceName, nullptr, &error);
        server = platform::machrpc::Server::create(listener, rpc::serverSubsystem(), queue);
        server->resume();
    }
};

Daemon& daemon() {
    static Daemon* d = new Daemon;  // lives as long as the benchmark
    return *d;
}

void BM_AccessoryEvents(benchmark::State& state) {
    daemon();
    std::vector<std::unique_ptr<ClientProcess>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<ClientProcess>(std::to_string(kEvents)));
        if (clients.back()->line() != "ready") {
            state.SkipWithError("a client did not start");
            return;
        }
    }
    BD_ADDR address{{0x02, 0x00, 0x5E, 0x00, 0x00, 0x01}};
    Device device(address);
    for (auto _ : state) {
        for (int e = 0; e < kEvents; ++e) AccessoryManager::instance()->batteryLevelChanged(&device);
        for (auto& c : clients) c->line();
    }
    state.SetItemsProcessed(state.iterations() * kEvents * kClients);
    clients.clear();
    AccessoryManager::instance()->resetForTesting();
}
BENCHMARK(BM_AccessoryEvents)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareCallbackMgrPosts(benchmark::State& state) {
    daemon();
    struct Empty : Task {
        void run() override { benchmark::ClobberMemory(); }
    };
    for (auto _ : state) {
        for (int i = 0; i < kEvents * kClients; ++i) CallbackMgr::instance()->post(new Empty);
        CallbackMgr::instance()->queue().sync([] {});
    }
    state.SetItemsProcessed(state.iterations() * kEvents * kClients);
}
BENCHMARK(BM_BareCallbackMgrPosts)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
