#include "Server/core/TethradMain.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "Server/core/DaemonCore.h"
#include "Server/core/LocalDeviceApi.h"
#include "Server/core/RpcInterface.h"
#include "Server/core/SessionManager.h"
#include "Server/core/messaging/TavelServer.h"
#include "Server/platform/LogCategories.h"
#include "platform/launch/Launch.h"
#include "platform/machrpc/Rpc.h"
#include "platform/paths/paths.h"
#include "platform/queue/Source.h"
#include "platform/tavel/Socket.h"
#include "stack/runtime/fatal.h"

// The leak check of a sanitizer build, where there is one.
extern "C" void __lsan_do_leak_check() __attribute__((weak));

namespace {

constexpr const char* kService = "com.zelko.server.bluetooth";

// The process's end, after a stop and at the stack's restart. The queues' threads can still be
// at work then (a keychain write, a cloud reply arriving), and exit would destroy the static
// objects under them; so it ends with _exit, after the exit steps this process needs: the
// service sockets go (a restart, also one during a stop, leaves none) and what stdio holds is
// written.
[[noreturn]] void endProcess(int status) {
    platform::tavel::socket::removeBoundSockets();
    std::fflush(nullptr);
    _exit(status);
}

std::mutex g_m;
ConfigurationStore g_store;
KernelServiceLookup g_kernelLookup;

struct Shell {
    uint8_t address[6] = {};
    BTSession mainSession = 0;
    BTLocalDevice localDevice = 0;
    std::vector<std::shared_ptr<platform::queue::SignalSource>> signalSources;
    std::shared_ptr<platform::launch::Transaction> powerTransaction;
    std::shared_ptr<platform::machrpc::Server> rpcServer;
    BTLocalDeviceCallbacks callbacks;
    std::mutex transactionMutex;
};
Shell& shell() {
    static Shell* s = new Shell();
    return *s;
}

std::optional<KernelServiceInfo> lookupKernelService(const std::string& name) {
    KernelServiceLookup lookup;
    {
        std::lock_guard<std::mutex> lock(g_m);
        lookup = g_kernelLookup;
    }
    return lookup ? lookup(name) : std::nullopt;
}

}  // namespace

void tethradPowerCallback(BTLocalDevice device, uint32_t event, uint32_t result, void*) {
    if (event != 0 || result != 0) return;
    uint32_t state = 0;
    if (BTLocalDeviceGetPowerState(device, &state) != 0) return;
    publishPowerState(state);
    Shell& s = shell();
    if (state == kBTPowerStateOn) {
        std::lock_guard<std::mutex> lock(s.transactionMutex);
        if (!s.powerTransaction)
            s.powerTransaction = platform::launch::Transaction::begin("PowerTransaction");
    } else if (state == kBTPowerStateOff) {
        std::lock_guard<std::mutex> lock(s.transactionMutex);
        s.powerTransaction.reset();
    } else if (state == kBTPowerStateShutdown) {
        // Exit from the main thread, which owns the process's run loop.
        platform::queue::Queue::main()->async([] {
            platform::log::logDefault(logHandle(LogCategory::Core),
                                      "Bluetooth server exiting: the local device shut down");
            // The leak check that a sanitizer build makes at exit.
            if (__lsan_do_leak_check) __lsan_do_leak_check();
            endProcess(0);
        });
    }
}

namespace {

void signalHandler(int signo) {
    Shell& s = shell();
    if (signo == SIGUSR2) {
        statedumpForSession(s.mainSession);
    } else if (signo == SIGUSR1) {
        reloadDebugSettingsForSession(s.mainSession);
    }
}

// SIGTERM from the service manager, or SIGINT from a terminal: the stack stops first.
void stopOnSignal(const char* name) {
    platform::log::logDefault(logHandle(LogCategory::Core), "Bluetooth server stopping on %{public}s", name);
    DaemonCore::instance()->setTerminating(true);
    BTLocalDevicePowerDown(shell().localDevice);
}

// The stack's restart ends the process too; an abort keeps its core.
void terminate(OI_TERMINATE_KIND kind, int exitStatus) {
    if (kind == OI_TERMINATE_ABORT) {
        std::fflush(nullptr);
        std::abort();
    }
    endProcess(exitStatus);
}

bool exists(const char* systemPath) {
    return ::access(platform::paths::resolve(systemPath).c_str(), F_OK) == 0;
}

}  // namespace

void setConfigurationStore(ConfigurationStore store) {
    std::lock_guard<std::mutex> lock(g_m);
    g_store = std::move(store);
}

void setKernelServiceLookup(KernelServiceLookup lookup) {
    std::lock_guard<std::mutex> lock(g_m);
    g_kernelLookup = std::move(lookup);
}

void publishPowerState(uint32_t apiPowerState) {
    ConfigurationStore store;
    {
        std::lock_guard<std::mutex> lock(g_m);
        store = g_store;
    }
    if (store.setValue)
        store.setValue(
            "com.zelko.Harbolt",
            platform::Value::dictionary({{"Powered", platform::Value(apiPowerState == kBTPowerStateOn)}}));
}

bool readLocalMacAddress(const char* serviceName, uint8_t address[6]) {
    std::memset(address, 0, 6);
    const char* env = std::getenv("BT_DEVICE_ADDRESS");
    if (env && std::strlen(env) == 17) {
        // Not the address itself: only a marker that the all-zero test passes.
        std::memcpy(address, "nozero", 6);
        return true;
    }
    auto service = lookupKernelService(serviceName);
    if (!service) {
        std::fprintf(stderr, "%s: Unable to match bluetooth service in device tree.\n", kService);
        return false;
    }
    if (!service->localMacAddress || service->localMacAddress->size() < 6) return false;
    std::memcpy(address, service->localMacAddress->data(), 6);
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", address[0], address[1], address[2],
                  address[3], address[4], address[5]);
    std::fprintf(stderr, "%s: Got local-mac-address: %s\n", kService, text);
    ::setenv("BT_DEVICE_ADDRESS", text, 1);
    return true;
}

bool claimTethradService() {
    std::string error;
    if (platform::launch::claim(kService, &error)) return true;
    std::fprintf(stderr, "bootstrap_check_in(): %s\n", error.c_str());
    std::fprintf(stderr, "%s: Failed to register server with varnod: %d\n", kService, 1100);
    return false;
}

int tethradMain(int, char**) {
    Shell& s = shell();
    auto mainQueue = platform::queue::Queue::main();
    // Before anything else: a second daemon on a root leaves the first's settings and files
    // alone. The check-in below takes the listener claimed here.
    if (!claimTethradService()) return 1;
    // Wake-up monitoring and the main thread's quality of service have no counterpart here.
    std::fprintf(stderr, "%s\n", "tethrad 4.2 (112.11) Modified on");
    std::fprintf(stderr, "%s: Bluetooth Super Server Robot Destroyer\n", kService);
    std::string error;

    {
        ConfigurationStore store;
        {
            std::lock_guard<std::mutex> lock(g_m);
            store = g_store;
        }
        if (store.removeValue) store.removeValue("com.zelko.Harbolt");
    }

    // With neither an address in the environment nor a device tree to read one from, nothing
    // names a controller: that is a set-up fault, not a device without Bluetooth, so it is not
    // the quiet status 0 of the checks below.
    const char* address = std::getenv("BT_DEVICE_ADDRESS");
    bool haveDeviceTree = false;
    {
        std::lock_guard<std::mutex> lock(g_m);
        haveDeviceTree = bool(g_kernelLookup);
    }
    if (!haveDeviceTree && !(address && std::strlen(address) == 17)) {
        std::fprintf(stderr,
                     "%s: No controller configured: BT_DEVICE_ADDRESS %s and there is no device tree to read "
                     "an address from.\n",
                     kService, address ? "is not an address (xx:xx:xx:xx:xx:xx)" : "is not set");
        return 1;
    }
    if (!readLocalMacAddress("tesslar-bt", s.address)) readLocalMacAddress("bluetooth", s.address);
    static const uint8_t zero[6] = {};
    if (std::memcmp(s.address, zero, 6) == 0) {
        std::fprintf(stderr, "%s: Not a valid MAC address (all 00s).\n", kService);
        std::fprintf(stderr, "No bluetooth on this device.\n");
        return 0;
    }
    if (!exists("/dev/cu.bluetooth") && !exists("/dev/uart.bluetooth") &&
        !lookupKernelService("tesslar-bt")) {
        std::fprintf(stderr, "%s: No valid serial port found (tried cu.bluetooth and uart.bluetooth)\n",
                     kService);
        std::fprintf(stderr, "No bluetooth on this device.\n");
        return 0;
    }

    OI_Fatal_SetTerminator(terminate);
    auto listener = platform::launch::checkIn(kService, mainQueue, &error);
    if (!listener) {
        std::fprintf(stderr, "bootstrap_check_in(): %s\n", error.c_str());
        std::fprintf(stderr, "%s: Failed to register server with varnod: %d\n", kService, 1100);
        return 1;
    }
    rpc::setRpcQueue(mainQueue);
    s.rpcServer = platform::machrpc::Server::create(listener, rpc::serverSubsystem(), mainQueue);
    s.rpcServer->resume();
    // The message services' sockets exist from here on, as the RPC service's does: an app that
    // the managers relaunch while the daemon starts (from the restoration file) finds them and
    // is served once DaemonCore starts the services.
    TavelServer::instance()->listen();

    s.signalSources = platform::queue::createStopSignalSources(mainQueue, stopOnSignal);
    for (int signo : {SIGUSR1, SIGUSR2}) {
        std::error_code ec;
        auto source = platform::queue::SignalSource::create(signo, mainQueue, &ec);
        if (!source) continue;
        source->setEventHandler([signo] { signalHandler(signo); });
        source->resume();
        s.signalSources.push_back(source);
    }

    if (int r = BTSessionAttach("com.zelko.tethrad", &s.mainSession)) {
        std::fprintf(stderr, "%s: Unable to attach local bluetooth session: %d\n", kService, r);
        return 1;
    }
    if (int r = BTLocalDeviceGetDefault(s.mainSession, &s.localDevice)) {
        std::fprintf(stderr, "%s: Unable to get local device: %d\n", kService, r);
        return 1;
    }
    s.callbacks.statusCallback = reinterpret_cast<BTCallback>(&tethradPowerCallback);
    if (int r = BTLocalDeviceAddCallbacks(s.localDevice, &s.callbacks, 0)) {
        std::fprintf(stderr, "%s: Unable to attach local device callbacks: %d\n", kService, r);
        return 1;
    }
    if (!DaemonCore::instance()->start()) {
        std::fprintf(stderr, "Failed to start the Bluetooth daemon\n");
        return 1;
    }
    std::fprintf(stderr, "%s: Server attached, going into msg loop.\n", kService);
    platform::queue::dispatchMain();
}
