// The accessory manager's client routines as a client process calls them over the daemon's RPC
// service: the checks of handles, entitlements and sizes, and what each request answers.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Server/accessory/AccessoryManager.h"
#include "Server/core/CallbackMgr.h"
#include "Server/core/ClassicServices.h"
#include "Server/core/RpcInterface.h"
#include "Server/core/SessionManager.h"
#include "Server/managers/Device.h"
#include "Server/managers/DeviceManager.h"
#include "Server/managers/DeviceSettings.h"
#include "Server/managers/ServiceMask.h"
#include "platform/machrpc/Rpc.h"
#include "platform/tavel/tests/PeerProcess.h"
#include "testing/scratch/ScratchRoot.h"

namespace {

using zelko::testing::PeerProcess;

// The daemon's test client, built in the core folder beside this one.
std::string clientProgram() {
    std::string self(4096, '\0');
    ssize_t length = ::readlink("/proc/self/exe", self.data(), self.size());
    self.resize(length > 0 ? static_cast<size_t>(length) : 0);
    return self.substr(0, self.rfind('/')) + "/../core/tethrad_rpc_client";
}

// A client process driven line by line through a FIFO; each call answers "result CODE OUT...".
class Client {
  public:
    Client(const zelko::testing::ScratchRoot& root, const std::string& tag) {
        fifo_ = root("/" + tag + ".fifo");
        ::mkfifo(fifo_.c_str(), 0600);
        process_ = std::make_unique<PeerProcess>(clientProgram(), std::vector<std::string>{rpc::kServiceName, fifo_});
        fd_ = ::open(fifo_.c_str(), O_WRONLY);
        std::string ready = process_->readLine();
        EXPECT_EQ(ready.rfind("ready", 0), 0u) << ready;
        std::istringstream in(ask("attach " + tag, "attach"));
        std::string verb;
        int code = -1;
        in >> verb >> code >> session;
        EXPECT_EQ(code, 0);
    }
    ~Client() {
        if (fd_ >= 0) ::close(fd_);
    }
    std::string ask(const std::string& command, const std::string& prefix) {
        std::string line = command + "\n";
        EXPECT_EQ(::write(fd_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        for (;;) {
            std::string l = process_->readLine();
            if (l.empty() || l.rfind(prefix, 0) == 0) return l;
            seen.push_back(l);
        }
    }
    // The result code and the answer's values.
    std::pair<int, std::vector<std::string>> call(uint32_t id, const std::string& args) {
        std::istringstream in(ask("call " + std::to_string(id) + " " + args, "result"));
        std::string verb, value;
        int code = -999;
        in >> verb >> code;
        std::vector<std::string> values;
        while (in >> value) values.push_back(value);
        return {code, values};
    }
    int code(uint32_t id, const std::string& args) { return call(id, args).first; }
    // The next line that starts with `prefix`, among those already read first.
    std::string nextLine(const std::string& prefix) {
        for (auto it = seen.begin(); it != seen.end(); ++it)
            if (it->rfind(prefix, 0) == 0) {
                std::string l = *it;
                seen.erase(it);
                return l;
            }
        for (;;) {
            std::string l = process_->readLine();
            if (l.empty() || l.rfind(prefix, 0) == 0) return l;
            seen.push_back(l);
        }
    }
    uint32_t word(uint32_t id, const std::string& args) {
        auto [r, v] = call(id, args);
        EXPECT_EQ(r, 0) << std::hex << id;
        return v.empty() ? 0xBAD : static_cast<uint32_t>(std::stoul(v[0]));
    }
    uint32_t session = 0;
    std::vector<std::string> seen;

  private:
    std::string fifo_;
    std::unique_ptr<PeerProcess> process_;
    int fd_ = -1;
};

std::string n(uint32_t v) {
    return std::to_string(v);
}

class AccessoryRoutinesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        static bool installed = [] {
            installAccessoryRoutines();
            return true;
        }();
        (void)installed;
        settings = std::make_unique<DeviceSettings>();
        DeviceSettings::install(settings.get());
        devices = std::make_unique<DeviceManager>();
        DeviceManager::install(devices.get());
        CallbackMgr::instance()->init();
        AccessoryManagerPeers p;
        p.powerState = [] { return 1; };
        p.connectServices = [](Device*, uint32_t) { return 0; };
        p.updateServiceSupport = [](Device*) {};
        p.isPaired = [](Device*) { return true; };
        AccessoryManager::instance()->setPeers(p);
        queue = platform::queue::Queue::createSerial("accessory-routines.main");
        rpc::setRpcQueue(queue);
        std::string error;
        auto listener = platform::tavel::Connection::createServiceListener(rpc::kServiceName, nullptr, &error);
        ASSERT_TRUE(listener) << error;
        server = platform::machrpc::Server::create(listener, rpc::serverSubsystem(), queue);
        server->resume();
    }
    void TearDown() override {
        clients.clear();
        if (server) server->cancel();
        queue->sync([] {});
        CallbackMgr::instance()->queue().sync([] {});
        rpc::setRpcQueue(nullptr);
        AccessoryManager::instance()->resetForTesting();
        for (int i = 0; i < 3; ++i) rootQueue().sync([] {});
        DeviceManager::install(nullptr);
        devices.reset();
        DeviceSettings::install(nullptr);
        settings.reset();
    }
    void grant(std::initializer_list<const char*> entitlements) {
        std::string list;
        for (const char* e : entitlements) list += std::string("<key>") + e + "</key><true/>";
        char* exe = ::realpath(clientProgram().c_str(), nullptr);
        root.writeFile("/etc/tavel/entitlements.d/rpc-client.plist",
                       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
                       "<key>Executable</key><string>" +
                           std::string(exe ? exe : "") +
                           "</string><key>SigningIdentifier</key><string>com.zelko.test.accessory</string>"
                           "<key>Entitlements</key><dict>" +
                           list + "</dict></dict></plist>");
        std::free(exe);
    }
    Client& connect(const std::string& tag) {
        clients.push_back(std::make_unique<Client>(root, tag));
        return *clients.back();
    }
    // An accessory's address words: 02:00:5E:00:00:<n>.
    static std::string address(uint8_t last) { return n(0x005E0002) + " " + n(uint32_t{last} << 8); }

    zelko::testing::ScratchRoot root;
    std::unique_ptr<DeviceSettings> settings;
    std::unique_ptr<DeviceManager> devices;
    std::shared_ptr<platform::queue::Queue> queue;
    std::shared_ptr<platform::machrpc::Server> server;
    std::vector<std::unique_ptr<Client>> clients;
};

// Registering, plugging and reading back: the accessory routines' main path for one client,
// and the same requests refused without the accessory entitlement.
TEST_F(AccessoryRoutinesTest, RegisterPlugAndListAccessories) {
    Client& bare = connect("bare");
    const uint32_t bareHandle = bare.word(0xFA364, n(bare.session));
    EXPECT_EQ(bare.code(0xFA367, n(bareHandle) + " " + address(1) + " Buds 0x240404 -"), 3)
        << "registering needs the accessory entitlement";

    grant({rpc::kEntitlementAccessory});
    Client& c = connect("accessory");
    const uint32_t m = c.word(0xFA364, n(c.session));
    ASSERT_NE(m, 0u);
    EXPECT_EQ(c.word(0xFA364, n(c.session)), m);
    // Another connection's manager handle is not this one's to use.
    EXPECT_EQ(c.code(0xFA365, n(bareHandle) + " 0x1234 0"), 7);
    EXPECT_EQ(c.code(0xFA365, n(m) + " 0x1234 0"), 0);

    // No client callbacks yet in this process's other session: registration posts to this one.
    auto [r, out] = c.call(0xFA367, n(m) + " " + address(1) + " Buds 0x240404 0000");
    ASSERT_EQ(r, 0);
    const uint32_t d1 = static_cast<uint32_t>(std::stoul(out.at(0)));
    // Registering it again answers its handle.
    EXPECT_EQ(c.word(0xFA367, n(m) + " " + address(1) + " Buds 0x240404 -"), d1);
    const uint32_t d2 = c.word(0xFA367, n(m) + " " + address(2) + " Case 0x240404 -");
    const uint32_t d3 = c.word(0xFA367, n(m) + " " + address(3) + " Other 0x240404 -");
    EXPECT_EQ(c.code(0xFA367, n(m) + " 0 0 Nobody 0 -"), 8) << "all-zero address";
    EXPECT_EQ(c.code(0xFA367, n(m) + " " + address(4) + " Long 0 12345678901234567"), 3) << "PIN over 16 bytes";

    EXPECT_EQ(c.word(0xFA36D, n(m) + " " + n(d1)), 0xFFFFFFFFu);
    EXPECT_EQ(c.word(0xFA36A, n(m) + " " + n(d1)), 0u);
    EXPECT_EQ(c.code(0xFA368, n(m) + " " + n(d1)), 0);
    EXPECT_EQ(c.code(0xFA368, n(m) + " " + n(d1)), 603);
    EXPECT_EQ(c.word(0xFA36A, n(m) + " " + n(d1)), 1u);
    EXPECT_EQ(c.code(0xFA369, n(m) + " " + n(d1)), 0);
    EXPECT_EQ(c.code(0xFA369, n(m) + " " + n(d1)), 604);
    EXPECT_EQ(c.code(0xFA36C, n(m) + " " + n(d1)), 602) << "no battery reported";

    // Two of the three in list order, then all three.
    auto listed = c.call(0xFA36B, n(m) + " 2");
    ASSERT_EQ(listed.first, 0);
    auto hexOf = [](std::initializer_list<uint32_t> handles) {
        static const char* digits = "0123456789ABCDEF";
        std::string s = "hex:";
        for (uint32_t h : handles)
            for (int i = 0; i < 4; ++i) {
                const uint8_t b = static_cast<uint8_t>(h >> (8 * i));
                s += digits[b >> 4];
                s += digits[b & 15];
            }
        return s;
    };
    EXPECT_EQ(listed.second, (std::vector<std::string>{hexOf({d1, d2}), "2"}));
    EXPECT_EQ(c.call(0xFA36B, n(m) + " 10").second, (std::vector<std::string>{hexOf({d1, d2, d3}), "3"}));

    // The events reached the client's callback port in order: three registrations, the plug
    // and the unplug, each with the manager handle, event, device handle and value.
    const std::string event = "callback 0x" + [] {
        std::ostringstream h;
        h << std::hex << 0xFA30C;
        return h.str();
    }();
    std::vector<std::string> expected;
    for (uint32_t dh : {d1, d2, d3}) expected.push_back(n(m) + " 2 " + n(dh) + " 0");
    expected.push_back(n(m) + " 0 " + n(d1) + " 1");
    expected.push_back(n(m) + " 0 " + n(d1) + " 2");
    for (const std::string& e : expected) {
        const std::string line = c.nextLine(event);
        EXPECT_NE(line.find(" " + e), std::string::npos) << line << " lacks " << e;
    }
}

// The checks every request makes of its handles, and the answers of the unsettled requests.
TEST_F(AccessoryRoutinesTest, HandleChecksComeBeforeAnyLookUp) {
    grant({rpc::kEntitlementAccessory});
    Client& c = connect("checks");
    const uint32_t m = c.word(0xFA364, n(c.session));
    // Without any client callbacks a registration is made but answers 106.
    EXPECT_EQ(c.code(0xFA367, n(m) + " " + address(5) + " Buds 0 -"), 106);
    EXPECT_EQ(c.code(0xFA365, n(m) + " 0x1234 0"), 0);
    const uint32_t d = c.word(0xFA367, n(m) + " " + address(5) + " Buds 0 -");
    const uint32_t plain = c.word(0xFA367, n(m) + " " + address(6) + " Speaker 0 -");
    Device* buds = DeviceManager::instance()->deviceFromHandle(d);
    ASSERT_NE(buds, nullptr);
    buds->setServiceSupport(kServiceHXLP, 4, PropertyTime::now());

    // Every request that takes a device: the handles of no device are bad arguments.
    const uint32_t withDevice[] = {0xFA368, 0xFA369, 0xFA36A, 0xFA36C, 0xFA36D, 0xFA370, 0xFA371, 0xFA372,
                                   0xFA373, 0xFA37A, 0xFA37B, 0xFA37C, 0xFA37D, 0xFA37E, 0xFA37F, 0xFA380,
                                   0xFA381, 0xFA383};
    for (uint32_t id : withDevice) {
        EXPECT_EQ(c.code(id, n(m) + " " + n(SessionManager::kNoDeviceHandle) + " 1 1"), 3) << std::hex << id;
        EXPECT_EQ(c.code(id, n(m) + " " + n(m) + " 1 1"), 7) << std::hex << id << " a handle that names no device";
    }
    // The HXLP settings refuse a device without the service.
    for (uint32_t id : {0xFA370u, 0xFA371u, 0xFA372u, 0xFA373u, 0xFA37Au, 0xFA37Bu, 0xFA37Cu, 0xFA37Du, 0xFA37Eu,
                        0xFA37Fu, 0xFA380u})
        EXPECT_EQ(c.code(id, n(m) + " " + n(plain) + " 1 1"), 108) << std::hex << id;

    EXPECT_EQ(c.code(0xFA37B, n(m) + " " + n(d)), 0);
    // Setting a value it already has sends nothing and succeeds; a new one reaches the profile.
    EXPECT_EQ(c.code(0xFA370, n(m) + " " + n(d) + " " + n(buds->getMicMode())), 0);
    EXPECT_EQ(c.code(0xFA370, n(m) + " " + n(d) + " 2"), 312);
    EXPECT_EQ(c.word(0xFA372, n(m) + " " + n(d)), 2u);
    EXPECT_EQ(c.code(0xFA37F, n(m) + " " + n(d) + " 3 4"), 1);
    EXPECT_EQ(c.call(0xFA37D, n(m) + " " + n(d)).second, (std::vector<std::string>{"3", "4"}));
    EXPECT_EQ(c.word(0xFA37C, n(m) + " " + n(d)), 0x0304u);
    EXPECT_EQ(c.code(0xFA37F, n(m) + " " + n(d) + " 3 4"), 0);
    // Without a connection to the accessory the sends answer 7.
    EXPECT_EQ(c.code(0xFA375, n(m) + " 5 " + n(d) + " hex:0102 2"), 7);
    EXPECT_EQ(c.code(0xFA375, n(m) + " 5 " + n(d) + " hex:0102 3"), 3) << "a length past the data";
    EXPECT_EQ(c.code(0xFA37A, n(m) + " " + n(d) + " 1 1"), 7);

    // The unsettled requests answer 2, whatever length the first one is asked for.
    EXPECT_EQ(c.code(0xFA374, "1 2 100000"), 2);
    EXPECT_EQ(c.code(0xFA378, "1 2 3 4"), 2);
    EXPECT_EQ(c.code(0xFA379, "1 2 3"), 2);
    EXPECT_EQ(c.code(0xFA382, address(5) + " 16 16 16 16 16 16 16"), 7);
}

// The link-key routines need their own entitlement; a drawn key is 16 fresh bytes.
TEST_F(AccessoryRoutinesTest, LinkKeysNeedTheirEntitlement) {
    grant({rpc::kEntitlementAccessory});
    Client& plain = connect("nokeys");
    const uint32_t m = plain.word(0xFA364, n(plain.session));
    EXPECT_EQ(plain.code(0xFA36E, n(m) + " 0"), 3);
    EXPECT_EQ(plain.code(0xFA36F, n(m) + " " + address(7) + " Buds 0 0 1 2 3 4"), 3);

    grant({rpc::kEntitlementAccessory, rpc::kEntitlementLinkKeys});
    Client& c = connect("keys");
    const uint32_t mk = c.word(0xFA364, n(c.session));
    auto first = c.call(0xFA36E, n(mk) + " 0");
    auto second = c.call(0xFA36E, n(mk) + " 0");
    ASSERT_EQ(first.first, 0);
    ASSERT_EQ(first.second.size(), 4u);
    EXPECT_NE(first.second, second.second);
    EXPECT_EQ(c.code(0xFA36E, n(m) + " 0"), 7) << "another connection's handle";
}

}  // namespace

namespace {

// The daemon core's view of the classic devices reaches the device manager's records.
TEST_F(AccessoryRoutinesTest, TheClassicDeviceBridgeActsOnTheDeviceManagersDevices) {
    ClassicDeviceManagerApi* bridge = classicDeviceBridge();
    const BdAddr a = {0x02, 0x00, 0x5E, 0x00, 0x00, 0x09};
    EXPECT_FALSE(bridge->deviceExists(a));
    EXPECT_EQ(bridge->getName(a), "");
    ASSERT_TRUE(bridge->createDevice(a));
    EXPECT_TRUE(bridge->deviceExists(a));
    bridge->setName(a, "Peer Buds", 1.7e9);
    bridge->setClassOfDevice(a, 0x240404);
    bridge->setServiceSupport(a, kServiceHXLP, 4, 1.7e9);
    BD_ADDR address{};
    std::copy(a.begin(), a.end(), address.addr);
    Device* d = DeviceManager::instance()->getDevice(address, false);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(bridge->getName(a), "Peer Buds");
    uint32_t cod = 0;
    ASSERT_TRUE(d->getClassOfDevice(cod));
    EXPECT_EQ(cod, 0x240404u);
    EXPECT_EQ(d->getServiceSupport(kServiceHXLP), 4);
    EXPECT_FALSE(bridge->isConnected(a));
}

}  // namespace
