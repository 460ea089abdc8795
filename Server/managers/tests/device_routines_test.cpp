// The remote-device routines of the call service, driven by a real RPC client over the
// service's socket: the routines run behind the call service's gate on its queue, over this
// fixture's device, connection and service managers and doubles of the LE managers.

// g++ 12 at -O2 warns falsely about the variant temporaries of the argument lists.
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Server/core/CallbackMgr.h"
#include "Server/core/RpcInterface.h"
#include "Server/core/SessionManager.h"
#include "Server/core/apps/LeServices.h"
#include "Server/managers/DeviceRoutines.h"
#include "Server/managers/DeviceSettings.h"
#include "Server/managers/LocalDevice.h"
#include "Server/managers/tests/ServiceFixture.h"
#include "platform/machrpc/Rpc.h"

namespace {

using platform::machrpc::FieldValue;
using platform::machrpc::FieldValues;
using service_test::TestService;
using Bytes = std::vector<uint8_t>;
using Words = std::vector<uint32_t>;

constexpr uint32_t kTrue = 0xFFFFFFFF;

uint32_t routine(const char* name) {
    for (uint32_t id = rpc::kBase; id < rpc::kBase + rpc::kRoutineCount; ++id)
        if (rpc::routineName(id) == name) return id;
    ADD_FAILURE() << "no routine " << name;
    return 0;
}

LeDeviceId leId(uint8_t n) {
    LeDeviceId id{};
    id[0] = n;
    id[15] = 0xA5;
    return id;
}

Words idWords(const LeDeviceId& id) {
    Words w(4, 0);
    for (size_t i = 0; i < id.size(); ++i) w[i / 4] |= uint32_t{id[i]} << (8 * (i % 4));
    return w;
}

// The LE device, connection and security managers as far as the routines ask them.
struct LeDoubles : LeDeviceManagerApi, LeConnectionManagerApi, LeSecurityManagerApi {
    std::map<uint32_t, LeDeviceId> handles;
    std::map<LeDeviceId, LeDeviceAddress> addresses;
    std::map<LeDeviceId, std::string> names;
    std::set<LeDeviceId> connected, paired;
    bool identifierForHandle(uint32_t handle, LeDeviceId& out) override {
        auto it = handles.find(handle);
        if (it == handles.end()) return false;
        out = it->second;
        return true;
    }
    bool getAddress(const LeDeviceId& id, LeDeviceAddress& out) override {
        auto it = addresses.find(id);
        if (it == addresses.end()) return false;
        out = it->second;
        return true;
    }
    std::string getName(const LeDeviceId& id) override { return names.count(id) ? names[id] : ""; }
    bool isConnected(const LeDeviceId& id) override { return connected.count(id) != 0; }
    bool isDevicePaired(const LeDeviceId& id) override { return paired.count(id) != 0; }
};

// A service with a device path and custom properties, recording what it was handed.
class PathService : public TestService {
  public:
    PathService() : TestService("PathService", kServiceRemote) {}
    std::string getDeviceInfoString(Device*) override { return path; }
    int setDeviceCustomProperty(Device* d, int key, int value) override {
        std::lock_guard<std::mutex> l(m);
        sets.push_back({d, key, value});
        return 0;
    }
    int getDeviceCustomProperty(Device*, int key, int* value) override {
        *value = key * 10;
        return 0;
    }
    struct Set {
        Device* device;
        int key, value;
        bool operator==(const Set&) const = default;
    };
    std::vector<Set> setsSeen() {
        std::lock_guard<std::mutex> l(m);
        return sets;
    }
    std::string path = "/dev/tty.remote-1";

  private:
    std::mutex m;
    std::vector<Set> sets;
};

class DeviceRoutinesTest : public service_test::ServiceFixture {
  protected:
    void SetUp() override {
        ServiceFixture::SetUp();
        static bool installed = [] {
            installDeviceRoutines();
            return true;
        }();
        (void)installed;
        add(path);
        add(a2dp);
        LocalDevice::install(&local);
        installLeDeviceManager(&le);
        installLeConnectionManager(&le);
        installLeSecurityManager(&le);
        queue = platform::queue::Queue::createSerial("device-routines.main");
        rpc::setRpcQueue(queue);
        std::string error;
        auto listener =
            platform::tavel::Connection::createServiceListener(rpc::kServiceName, nullptr, &error);
        ASSERT_TRUE(listener) << error;
        server = platform::machrpc::Server::create(listener, rpc::serverSubsystem(), queue);
        server->resume();
    }
    void TearDown() override {
        for (auto& c : clients) {
            FieldValues out;
            c.client->call(rpc::clientSubsystem(), rpc::kBTSessionDetach, {c.session}, out);
        }
        clients.clear();
        if (server) server->cancel();
        queue->sync([] {});
        rpc::setRpcQueue(nullptr);
        setDeviceRoutinePeers({});
        installLeDeviceManager(nullptr);
        installLeConnectionManager(nullptr);
        installLeSecurityManager(nullptr);
        local.shutdown();
        LocalDevice::install(nullptr);
        ServiceFixture::TearDown();
    }

    // Grants this test program the entitlements, for the connections made after it.
    void grant(std::initializer_list<const char*> entitlements) {
        char* self = ::realpath("/proc/self/exe", nullptr);
        std::string list;
        for (const char* e : entitlements) list += std::string("<key>") + e + "</key><true/>";
        root.writeFile("/etc/tavel/entitlements.d/device-routines.plist",
                       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
                       "<key>Executable</key><string>" +
                           std::string(self) +
                           "</string><key>SigningIdentifier</key><string>com.zelko.test.devices</string>"
                           "<key>Entitlements</key><dict>" +
                           list + "</dict></dict></plist>");
        std::free(self);
    }

    // A client connection with a session of its own; its calls return the routine's result.
    struct Client {
        std::shared_ptr<platform::machrpc::Client> client;
        std::shared_ptr<platform::machrpc::Port> callbacks;
        uint32_t session = 0;
    };
    size_t connect(const std::string& name) {
        Client c{platform::machrpc::Client::create(rpc::kServiceName),
                 platform::machrpc::Port::createReceiveRight(), 0};
        FieldValues out;
        EXPECT_EQ(
            c.client->call(rpc::clientSubsystem(), rpc::kBTSessionAttach, {c.callbacks, name, 0u, 0u}, out),
            0);
        if (out.size() == 3) c.session = std::get<uint32_t>(out[2]);
        EXPECT_NE(c.session, 0u);
        clients.push_back(c);
        return clients.size() - 1;
    }
    int32_t call(const char* name, const FieldValues& in, FieldValues& out, size_t client = 0) {
        return clients.at(client).client->call(rpc::clientSubsystem(), routine(name), in, out);
    }
    int32_t call(const char* name, const FieldValues& in) {
        FieldValues out;
        return call(name, in, out);
    }
    // The result and the one word a routine answers.
    std::pair<int32_t, uint32_t> ask(const char* name, const FieldValues& in) {
        FieldValues out;
        int32_t r = call(name, in, out);
        return {r, r == 0 && out.size() == 1 && std::holds_alternative<uint32_t>(out[0])
                       ? std::get<uint32_t>(out[0])
                       : 0xBADu};
    }
    // The result and the text a routine answers.
    std::pair<int32_t, std::string> text(const char* name, const FieldValues& in) {
        FieldValues out;
        int32_t r = call(name, in, out);
        return {r, r == 0 && !out.empty() && std::holds_alternative<std::string>(out[0])
                       ? std::get<std::string>(out[0])
                       : "<none>"};
    }
    uint32_t session() { return clients.at(0).session; }
    // The first client's handle for a classic device.
    uint32_t handleOf(Device* d) { return manager->getDeviceHandle(session(), d); }
    // An LE device known by its identifier only, under a handle of the first client's session.
    uint32_t leHandle(const LeDeviceId& id) {
        uint32_t h = SessionManager::instance()->allocateExternalHandle(session());
        le.handles[h] = id;
        return h;
    }

    PathService path;
    LocalDevice local{&stack};
    LeDoubles le;
    std::shared_ptr<platform::queue::Queue> queue;
    std::shared_ptr<platform::machrpc::Server> server;
    std::vector<Client> clients;
    // What a client's callback port received (message ids).
    std::mutex m;
    std::vector<std::string> callbacks;
};

// Address texts both ways, and a device for an address: the same handle every time.
TEST_F(DeviceRoutinesTest, AddressesConvertAndNameOneDeviceHandle) {
    connect("addresses");
    const Words words = {0x005E0002, 0x0200};  // 02:00:5E:00:00:02
    EXPECT_EQ(text("BTDeviceAddressToString", {words, 17u}).first, 5);
    EXPECT_EQ(text("BTDeviceAddressToString", {words, 18u}),
              std::make_pair(0, std::string("02:00:5E:00:00:02")));

    FieldValues out;
    ASSERT_EQ(call("BTDeviceAddressFromString", {std::string("02:00:5E:00:00:02")}, out), 0);
    EXPECT_EQ(out, FieldValues{words});
    for (const char* bad : {"", "nonsense", "02:00:5E"})
        EXPECT_EQ(call("BTDeviceAddressFromString", {std::string(bad)}), 8) << bad;

    auto [r, handle] = ask("BTDeviceFromAddress", {session(), words});
    ASSERT_EQ(r, 0);
    EXPECT_EQ(ask("BTDeviceFromAddress", {session(), words}).second, handle);
    Device* d = manager->deviceFromHandle(handle);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->addressString(), "02:00:5E:00:00:02");
    EXPECT_EQ(text("BTDeviceGetAddressString", {handle, 18u}),
              std::make_pair(0, std::string("02:00:5E:00:00:02")));
    EXPECT_EQ(text("BTDeviceGetAddressString", {handle, 17u}).first, 5);
    // A handle the device manager does not know.
    EXPECT_EQ(text("BTDeviceGetAddressString", {session(), 18u}).first, 7);
}

// The reported name and the display name with the user's name over it; the buffer rule and
// an unknown name; the user's name needs the devices entitlement and is logged private.
TEST_F(DeviceRoutinesTest, NamesFollowTheBufferRuleAndTheUsersNameShowsOnlyAsTheDisplayName) {
    grant({rpc::kEntitlementDevices});
    connect("names");
    Device* d = device(0x21);
    uint32_t h = handleOf(d);
    EXPECT_EQ(text("BTDeviceGetName", {h, 248u}).first, 408);
    EXPECT_EQ(text("BTDeviceGetDisplayName", {h, 248u}).first, 408);
    d->setName("Peer Watch", PropertyTime::now());
    EXPECT_EQ(text("BTDeviceGetName", {h, 10u}).first, 5);
    EXPECT_EQ(text("BTDeviceGetName", {h, 11u}), std::make_pair(0, std::string("Peer Watch")));

    EXPECT_EQ(call("BTDeviceSetUserName", {h, std::string("Kitchen")}), 0);
    EXPECT_EQ(d->getUserDefinedName(), "Kitchen");
    EXPECT_EQ(text("BTDeviceGetName", {h, 248u}).second, "Peer Watch");
    EXPECT_EQ(text("BTDeviceGetDisplayName", {h, 248u}), std::make_pair(0, std::string("Kitchen")));
    EXPECT_TRUE(log.contains("Set user-defined name for <private> to <private>"));
    EXPECT_FALSE(log.contains("Kitchen"));
    // No device for a name change is "not available"; the readers say the handle is unknown.
    EXPECT_EQ(call("BTDeviceSetUserName", {session(), std::string("x")}), 408);
    // The handles of no device pass the call service's gate only for the service routines.
    EXPECT_EQ(call("BTDeviceSetUserName", {SessionManager::kNoDeviceHandle, std::string("x")}), 7);
    EXPECT_EQ(text("BTDeviceGetName", {session(), 248u}).first, 7);
}

TEST_F(DeviceRoutinesTest, RenamingAndSettingsNeedTheDevicesEntitlement) {
    connect("unentitled");
    uint32_t h = handleOf(device(0x22));
    for (const auto& [name, in] : std::vector<std::pair<const char*, FieldValues>>{
             {"BTDeviceSetUserName", {h, std::string("x")}},
             {"BTDeviceSetPhonebookSyncSettings", {h, 2u}},
             {"BTDeviceAddSyncGroupId", {h, 1u, 1u}},
             {"BTDeviceConnect", {h, kServiceRemote}},
             {"BTDeviceDisconnect", {h, kServiceRemote}},
             {"BTDeviceDisconnectPhysicalLink", {h}},
             {"BTDeviceSetCustomProperty", {h, kServiceRemote, 1u, 2u}},
             {"BTDeviceClearStateFlag", {h, 0u}},
             {"BTDeviceHidRequest", {h, 1u, 2u}}})
        EXPECT_EQ(call(name, in), 3) << name;
    EXPECT_TRUE(device(0x22)->getUserDefinedName().empty());
    EXPECT_TRUE(queries().empty());
}

// An LE device known only by its identifier answers through the LE managers; a handle that
// names a classic device and an LE identifier at once answers with both.
TEST_F(DeviceRoutinesTest, AnLeOnlyDeviceAnswersThroughTheLeManagers) {
    connect("le");
    LeDeviceId id = leId(1);
    le.addresses[id] = {1, {0xC0, 0x11, 0x22, 0x33, 0x44, 0x55}};
    le.names[id] = "Heart Strap";
    uint32_t h = leHandle(id);
    EXPECT_EQ(text("BTDeviceGetName", {h, 248u}), std::make_pair(0, std::string("Peripheral")));
    EXPECT_EQ(text("BTDeviceGetDisplayName", {h, 248u}), std::make_pair(0, std::string("Heart Strap")));
    EXPECT_EQ(text("BTDeviceGetAddressString", {h, 64u}),
              std::make_pair(0, std::string("Random C0:11:22:33:44:55")));
    EXPECT_EQ(ask("BTDeviceGetDeviceType", {h}), std::make_pair(0, 48u));
    EXPECT_EQ(ask("BTDeviceIsPaired", {h}), std::make_pair(0, 0u));
    le.paired.insert(id);
    EXPECT_EQ(ask("BTDeviceIsPaired", {h}), std::make_pair(0, kTrue));
    EXPECT_EQ(ask("BTDeviceGetSupportedServices", {h}), std::make_pair(0, 0x8000u));
    EXPECT_EQ(ask("BTDeviceGetConnectedServices", {h}), std::make_pair(0, 0u));
    le.connected.insert(id);
    EXPECT_EQ(ask("BTDeviceGetConnectedServices", {h}), std::make_pair(0, 0x8000u));
    // Routines without the LE fallback do not know the handle.
    EXPECT_EQ(ask("BTDeviceGetDeviceClass", {h}).first, 7);
    EXPECT_EQ(ask("BTDeviceIsConnected", {h}).first, 7);
    // A null identifier is no LE device.
    uint32_t null = leHandle(LeDeviceId{});
    EXPECT_EQ(text("BTDeviceGetName", {null, 248u}).first, 7);
    EXPECT_EQ(ask("BTDeviceGetSupportedServices", {null}).first, 7);

    // A classic device whose handle also has an LE identifier.
    Device* d = device(0x23);
    supports(d, kServiceA2DP);
    uint32_t both = handleOf(d);
    le.handles[both] = leId(2);
    EXPECT_EQ(ask("BTDeviceGetSupportedServices", {both}), std::make_pair(0, kServiceA2DP | 0x8000u));
    EXPECT_EQ(ask("BTDeviceGetSupportedServices", {handleOf(device(0x24))}), std::make_pair(0, 0u));
}

// An identifier names a classic device only through a public, non-zero address.
TEST_F(DeviceRoutinesTest, AnIdentifierNamesTheClassicDeviceOfItsPublicAddress) {
    connect("identifiers");
    struct Case {
        LeDeviceAddress address;
        bool known;
        int32_t result;
    };
    const Case cases[] = {
        {{0, {0x00, 0x1A, 0x7D, 0xDA, 0x71, 0x31}}, true, 0},
        {{1, {0x00, 0x1A, 0x7D, 0xDA, 0x71, 0x32}}, true, 8},
        {{0, {0, 0, 0, 0, 0, 0}}, true, 8},
        {{0, {0x00, 0x1A, 0x7D, 0xDA, 0x71, 0x33}}, false, 8},
    };
    uint8_t n = 10;
    for (const Case& c : cases) {
        LeDeviceId id = leId(n++);
        if (c.known) le.addresses[id] = c.address;
        auto [r, handle] = ask("BTDeviceFromIdentifier", {session(), idWords(id)});
        EXPECT_EQ(r, c.result) << int(c.address.type) << " " << int(c.address.bytes[5]);
        if (r == 0) {
            EXPECT_EQ(manager->deviceFromHandle(handle), device(0x31));
        }
    }
}

// Phonebook flags, sync groups within the byte size, the class of device, the Device ID
// record, the reserved flags and the state flag.
TEST_F(DeviceRoutinesTest, DeviceFactsAndSettings) {
    grant({rpc::kEntitlementDevices});
    connect("facts");
    Device* d = device(0x41);
    uint32_t h = handleOf(d);
    // Neither supported nor enabled until the device says it can sync.
    EXPECT_EQ(ask("BTDeviceGetPhonebookSyncSettings", {h}).second & 0x3u, 0u);
    d->setSupportsPhonebookSync();
    EXPECT_EQ(call("BTDeviceSetPhonebookSyncSettings", {h, 0xFu}), 0);
    EXPECT_TRUE(d->isPhonebookSyncEnabled() && d->getSyncRecents() && d->getSyncFavorites());
    EXPECT_EQ(ask("BTDeviceGetPhonebookSyncSettings", {h}), std::make_pair(0, 0xFu));
    EXPECT_EQ(call("BTDeviceSetPhonebookSyncSettings", {h, 0x4u}), 0);
    EXPECT_EQ(ask("BTDeviceGetPhonebookSyncSettings", {h}), std::make_pair(0, 0x5u));

    d->setSyncGroupIds({});
    EXPECT_EQ(call("BTDeviceAddSyncGroupId", {h, 7u, 1u}), 0);
    EXPECT_EQ(call("BTDeviceAddSyncGroupId", {h, 8u, 0u}), 0);
    EXPECT_EQ(call("BTDeviceAddSyncGroupId", {h, 9u, 1u}), 0);
    EXPECT_EQ(d->getSyncGroupIds(), (std::vector<int32_t>{7, -2, 9}));
    FieldValues out;
    ASSERT_EQ(call("BTDeviceGetSyncGroupIds", {h, 8u}, out), 0);
    EXPECT_EQ(out, FieldValues{Bytes({7, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF})});
    ASSERT_EQ(call("BTDeviceGetSyncGroupIds", {h, 3u}, out), 0);
    EXPECT_EQ(out, FieldValues{Bytes()});

    EXPECT_EQ(ask("BTDeviceGetDeviceClass", {h}).first, 408);
    manager->setClassOfDevice(d, 0x240404);
    EXPECT_EQ(ask("BTDeviceGetDeviceClass", {h}), std::make_pair(0, 0x240404u));

    EXPECT_EQ(call("BTDeviceGetDeviceId", {h}), 1);
    d->setDeviceId(1, 0x004C, 0x0222, 0x0100);
    ASSERT_EQ(call("BTDeviceGetDeviceId", {h}, out), 0);
    EXPECT_EQ(out, FieldValues{Words({1, 0x004C, 0x0222, 0x0100})});

    EXPECT_EQ(ask("BTDeviceGetReservedFlag", {h}), std::make_pair(0, 0u));
    EXPECT_EQ(ask("BTDeviceGetReservedFlag2", {h}), std::make_pair(0, 0u));
    EXPECT_EQ(ask("BTDeviceIsQuaspDevice", {h}), std::make_pair(0, 0u));
    setDeviceRoutinePeers({[d](Device* asked) { return asked == d; }, {}, {}});
    EXPECT_EQ(ask("BTDeviceIsQuaspDevice", {h}), std::make_pair(0, kTrue));

    d->setWRuloAssociation(true);
    EXPECT_EQ(call("BTDeviceClearStateFlag", {h, 5u}), 0);
    EXPECT_FALSE(d->getWRuloAssociation());
    uint32_t stored = 1;
    EXPECT_EQ(settings->getWRuloAssoc(d, stored), 0);
    EXPECT_EQ(stored, 0u);
}

// Key-value queries over the cached service records: whole values only, within the size.
TEST_F(DeviceRoutinesTest, ServiceRecordQueriesReadWholeValuesWithinTheSize) {
    connect("records");
    Device* d = device(0x51);
    uint32_t h = handleOf(d);
    const Bytes key = {'k', 'e', 'y'};
    EXPECT_EQ(ask("BTDeviceQueryServiceRecord", {h, key}), std::make_pair(0, 0u));
    EXPECT_EQ(call("BTDeviceReadServiceRecord", {h, key, 64u}), 1);
    d->setSdpAttributes(OI_ELEMENT_UUID16(0x1115), {{0x0200, OI_ELEMENT_UINT32(3)},
                                                    {0x0201, OI_ELEMENT_TEXT("key", 3)},
                                                    {0x0202, OI_ELEMENT_TEXT("one", 3)},
                                                    {0x0203, OI_ELEMENT_TEXT("other", 5)},
                                                    {0x0204, OI_ELEMENT_TEXT("no", 2)},
                                                    {0x0205, OI_ELEMENT_TEXT("key", 3)},
                                                    {0x0206, OI_ELEMENT_TEXT("second", 6)}});
    EXPECT_EQ(ask("BTDeviceQueryServiceRecord", {h, key}), std::make_pair(0, kTrue));
    EXPECT_EQ(ask("BTDeviceQueryServiceRecord", {h, Bytes{'n', 'o'}}), std::make_pair(0, 0u));
    const Bytes both = {3, 0, 'o', 'n', 'e', 6, 0, 's', 'e', 'c', 'o', 'n', 'd'};
    struct Case {
        uint32_t size;
        int32_t result;
        Bytes bytes;
    };
    for (const Case& c :
         {Case{64, 0, both}, Case{13, 0, both}, Case{12, 0, Bytes(both.begin(), both.begin() + 5)},
          Case{5, 0, Bytes(both.begin(), both.begin() + 5)}, Case{4, 1, {}}}) {
        FieldValues out;
        EXPECT_EQ(call("BTDeviceReadServiceRecord", {h, key, c.size}, out), c.result) << c.size;
        if (c.result == 0) {
            EXPECT_EQ(out, FieldValues{c.bytes}) << c.size;
        }
    }
}

// Connecting goes through the service manager (the SDP step, then the profile); the services'
// masks, the device path and custom properties with their no-device handles.
TEST_F(DeviceRoutinesTest, ServicesConnectAndAnswerForTheDevice) {
    grant({rpc::kEntitlementDevices});
    connect("services");
    Device* d = device(0x61);
    supports(d, kServiceRemote);
    uint32_t h = handleOf(d);
    // Manager results pass through: the stack has not started.
    EXPECT_EQ(call("BTDeviceConnect", {h, kServiceRemote}), kResultStackNotStarted);
    services->stackDidStart();
    EXPECT_EQ(call("BTDeviceConnect", {h, kServiceRemote}), 0);
    EXPECT_TRUE(service_test::eventually([&] { return !path.profile.connectsSeen().empty(); }));
    path.profile.connected(d);
    settle();
    EXPECT_EQ(ask("BTDeviceIsConnected", {h}), std::make_pair(0, kTrue));
    EXPECT_EQ(ask("BTDeviceGetConnectedServices", {h}), std::make_pair(0, uint32_t{kServiceRemote}));
    EXPECT_TRUE(log.contains("is asking to connect device \"<private>\""));
    EXPECT_FALSE(log.contains("is asking to connect device \"00:1A"));
    EXPECT_EQ(call("BTDeviceDisconnect", {h, kServiceRemote}), 0);
    EXPECT_TRUE(service_test::eventually([&] { return !path.profile.disconnectsSeen().empty(); }));
    EXPECT_EQ(call("BTDeviceConnect", {session(), kServiceRemote}), 7);

    EXPECT_EQ(text("BTServiceGetDevicePath", {h, kServiceRemote, 512u}), std::make_pair(0, path.path));
    EXPECT_EQ(text("BTServiceGetDevicePath", {h, kServiceRemote, 17u}).first, 5);
    EXPECT_EQ(text("BTServiceGetDevicePath", {h, kServiceHID, 512u}).first, 800);
    EXPECT_EQ(text("BTServiceGetDevicePath", {SessionManager::kNoDeviceHandle, kServiceRemote, 512u}).second,
              path.path);

    EXPECT_EQ(call("BTDeviceSetCustomProperty", {h, kServiceRemote, 3u, 4u}), 0);
    EXPECT_EQ(call("BTDeviceSetCustomProperty", {SessionManager::kNoDeviceHandle, kServiceRemote, 5u, 6u}),
              0);
    EXPECT_EQ(call("BTDeviceSetCustomProperty", {session(), kServiceRemote, 5u, 6u}), 7);
    EXPECT_EQ(path.setsSeen(), (std::vector<PathService::Set>{{d, 3, 4}, {nullptr, 5, 6}}));
    EXPECT_EQ(text("BTDeviceGetCustomProperty", {SessionManager::kReservedHandle2, kServiceRemote, 7u}),
              std::make_pair(0, std::string("70")));
    EXPECT_EQ(text("BTDeviceGetCustomProperty", {session(), kServiceRemote, 7u}).first, 7);
}

// A sandbox token goes only to a caller entitled to the devices, and only for the path the
// service returned.
TEST_F(DeviceRoutinesTest, ASandboxTokenGoesOnlyToAnEntitledCallerForTheReturnedPath) {
    std::vector<std::string> issued;
    std::mutex m;
    setDeviceRoutinePeers({{}, {}, [&](const std::string& p) {
                               std::lock_guard<std::mutex> l(m);
                               issued.push_back(p);
                               return "token-for:" + p;
                           }});
    connect("plain");
    uint32_t plainHandle = handleOf(device(0x71));
    FieldValues out;
    ASSERT_EQ(call("BTServiceGetDevicePathWithSandboxExtension", {plainHandle, kServiceRemote, 512u}, out),
              0);
    EXPECT_EQ(out, (FieldValues{path.path, std::string()}));

    grant({rpc::kEntitlementDevices});
    size_t entitled = connect("entitled");
    uint32_t h = manager->getDeviceHandle(clients[entitled].session, device(0x71));
    ASSERT_EQ(call("BTServiceGetDevicePathWithSandboxExtension", {h, kServiceRemote, 512u}, out, entitled),
              0);
    EXPECT_EQ(out, (FieldValues{path.path, "token-for:" + path.path}));
    // A path that does not fit, or no service: no token either.
    EXPECT_EQ(call("BTServiceGetDevicePathWithSandboxExtension", {h, kServiceRemote, 4u}, out, entitled), 5);
    EXPECT_EQ(call("BTServiceGetDevicePathWithSandboxExtension", {h, kServiceHID, 512u}, out, entitled), 800);
    std::lock_guard<std::mutex> l(m);
    EXPECT_EQ(issued, std::vector<std::string>{path.path});
}

// Service-event registrations of a session, once per callback, and the HID request.
TEST_F(DeviceRoutinesTest, ServiceEventsReachTheRegisteredSession) {
    grant({rpc::kEntitlementDevices});
    CallbackMgr::instance()->init();
    connect("events");
    clients[0].callbacks->setMessageHandler([this](platform::machrpc::Message msg) {
        std::lock_guard<std::mutex> l(m);
        callbacks.push_back(std::to_string(msg.id));
    });
    Device* d = device(0x81);
    FieldValues out;
    ASSERT_EQ(call("BTServiceAddCallbacks", {session(), Words{0x1234}, 0x99u, uint32_t{kServiceRemote}}, out),
              0);
    EXPECT_EQ(out, FieldValues{Words{0x1234}});
    ASSERT_EQ(call("BTServiceAddCallbacks", {session(), Words{0x1234}, 0x99u, uint32_t{kServiceRemote}}, out),
              0);
    services->raiseEvent(d, kServiceRemote, 0, 11, 0, 0);
    // Not its service: not heard. A whole request's failure names every service: heard.
    services->raiseEvent(d, kServiceA2DP, 0, 11, 0, 0);
    services->raiseEvent(d, kServiceAll, 0, 11, 307, 0);
    settle();
    EXPECT_TRUE(service_test::eventually([&] {
        std::lock_guard<std::mutex> l(m);
        return callbacks.size() == 2;
    }));
    ASSERT_EQ(call("BTServiceRemoveCallbacks", {session(), Words{0x1234}}, out), 0);
    services->raiseEvent(d, kServiceRemote, 0, 11, 0, 0);
    settle();
    for (int i = 0; i < 2; ++i) CallbackMgr::instance()->queue().sync([] {});
    queue->sync([] {});
    {
        std::lock_guard<std::mutex> l(m);
        EXPECT_EQ(callbacks, std::vector<std::string>(2, std::to_string(0xFA30E)));
    }

    uint32_t h = handleOf(d);
    EXPECT_EQ(call("BTDeviceHidRequest", {h, 1u, 2u}), 1);
    setDeviceRoutinePeers(
        {{},
         [d](Device* asked, uint32_t a, uint32_t b) { return asked == d && a == 1 && b == 2 ? 0 : 9; },
         {}});
    EXPECT_EQ(call("BTDeviceHidRequest", {h, 1u, 2u}), 0);
    EXPECT_EQ(call("BTDeviceHidRequest", {h, 3u, 2u}), 9);
}

// A connect the service takes and never answers still ends, at the connect time-out, in the
// caller's own callback: event 11 with 307 for the service it asked for.
TEST_F(DeviceRoutinesTest, AConnectNoServiceAnswersEndsInTheCallersCallbackAtTheTimeOut) {
    grant({rpc::kEntitlementDevices});
    CallbackMgr::instance()->init();
    connect("connector");
    clients[0].callbacks->setMessageHandler([this](platform::machrpc::Message msg) {
        // After the NDR record: callback, device handle, mask, event type, event, result, context.
        auto word = [&msg](size_t i) {
            uint32_t w = 0;
            if (msg.body.size() >= 8 + 4 * (i + 1)) std::memcpy(&w, msg.body.data() + 8 + 4 * i, 4);
            return w;
        };
        std::lock_guard<std::mutex> l(m);
        callbacks.push_back(std::to_string(word(4)) + ":" + std::to_string(word(2)) + ":" + std::to_string(word(5)));
    });
    Device* d = device(0x91);
    supports(d, kServiceRemote);
    FieldValues out;
    ASSERT_EQ(call("BTServiceAddCallbacks", {session(), Words{0x1234}, 0x99u, uint32_t{kServiceRemote}}, out),
              0);
    services->stackDidStart();
    services->setConnectTimeout(100);
    ASSERT_EQ(call("BTDeviceConnect", {handleOf(d), kServiceRemote}), 0);
    ASSERT_TRUE(service_test::eventually([&] { return !path.profile.connectsSeen().empty(); }));
    const std::string timedOut = "11:" + std::to_string(kServiceRemote) + ":" + std::to_string(kResultTimeout);
    EXPECT_TRUE(service_test::eventually([&] {
        std::lock_guard<std::mutex> l(m);
        return std::find(callbacks.begin(), callbacks.end(), timedOut) != callbacks.end();
    }));
    EXPECT_EQ(path.profile.disconnectsSeen(), std::vector<Device*>{d});
}

}  // namespace
