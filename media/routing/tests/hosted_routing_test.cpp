// Hosted routing against the real daemon: the test process is the client (entitled through its
// registry entry), external devices are their own processes, and the test stands in for the
// audio system by publishing endpoints below the daemon's root.
#include <cmath>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include <unistd.h>

#include "media/core/tests/DaemonFixture.h"
#include "media/routing/SVAVDistantRouting.h"
#include "media/routing/SVDAVHostedRouting.h"
#include "platform/audio/Endpoints.h"
#include "platform/audio/OutputDevices.h"
#include "platform/audio/SystemController.h"

namespace sonivod_testing {
namespace {

using platform::Value;
using platform::tavel::Arguments;
using platform::tavel::Interface;
using platform::tavel::ObjectConnection;
namespace audio = platform::audio;
namespace R = SVAVDistantRoutingDiscovery;
namespace D = SVAVDistantExternalDevice;

// A bare key and value rather than a whole property list, so a test can append further keys to it.
// The diagnostic report test does this to hold two entitlements at once.
constexpr const char* kHostedRouting = "<key>com.zelko.sonivod.hosted-routing</key><true/>";

// Polls every 10 ms. The condition is tested before the deadline in each round, so one that
// already holds returns true without sleeping, and a timeout comes back as false for the caller's
// EXPECT_TRUE to report.
bool waitFor(const std::function<bool()>& condition) {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Lines that callbacks report, waited for by prefix.
class Lines {
  public:
    void add(std::string line) {
        std::lock_guard<std::mutex> lock(m_);
        lines_.push_back(std::move(line));
        cv_.notify_all();
    }
    // The first line starting with `prefix`, taken out; empty after 20 s.
    std::string take(const std::string& prefix) {
        // Lines that do not match stay queued, so a test may take different kinds of line in any
        // order, while lines sharing a prefix come out in the order they arrived. The match is on
        // the prefix alone: "name Study" would also take "name Study2".
        std::unique_lock<std::mutex> lock(m_);
        std::string found;
        // The predicate removes the line itself, so finding and erasing happen under one hold of
        // the lock. It runs once before blocking, so a line reported before the call is found at
        // once.
        cv_.wait_for(lock, 20s, [&] {
            for (auto it = lines_.begin(); it != lines_.end(); ++it)
                if (it->compare(0, prefix.size(), prefix) == 0) {
                    found = *it;
                    lines_.erase(it);
                    return true;
                }
            return false;
        });
        return found;
    }
    // Neither waits nor removes. A false result therefore proves that nothing came only after some
    // later event, known to follow the one in question, has been taken.
    bool holds(const std::string& prefix) {
        std::lock_guard<std::mutex> lock(m_);
        for (const auto& l : lines_)
            if (l.compare(0, prefix.size(), prefix) == 0) return true;
        return false;
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::string> lines_;
};

// Gives each argument one short form that the expectations can spell out. Null becomes "-", an
// error "error 5", and a fractional number goes through %g, so 0.5 reads "0.5". Integers skip that
// branch and use the value's own description.
std::string text(const Value& v) {
    if (const std::string* s = v.asString()) return *s;
    if (const auto* d = v.asData()) return std::string(d->begin(), d->end());
    if (v.isNull()) return "-";
    if (const auto* e = v.asError()) return "error " + std::to_string(e->code());
    if (auto n = v.asDouble(); n && !v.isInteger()) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%g", *n);
        return buf;
    }
    return v.description();
}

// Calls `selector` and waits for its reply.
Arguments call(const std::shared_ptr<ObjectConnection>& c, const std::string& selector, Arguments args = {}) {
    // The result is empty when the call fails, so callers test for empty before indexing, or use
    // at(0), which throws instead of reading past the end. The lambdas write to locals by
    // reference, which relies on the synchronous proxy finishing before this function returns.
    Arguments out;
    bool failed = false;
    c->synchronousRemoteObjectProxyWithErrorHandler([&](const platform::Error&) { failed = true; })
        ->invoke(selector, std::move(args), [&](Arguments a) { out = std::move(a); });
    if (failed) out.clear();
    return out;
}

// A client's connection to the hosted routing service.
struct DiscoveryClient {
    std::shared_ptr<ObjectConnection> connection;
    Lines events;
    // Written by the connection's callback and read by announced() in the test, both under m. The
    // events queue has a lock of its own.
    std::vector<SVAVDistantEndpoint> lastEndpoints;
    std::mutex m;

    // Interfaces, exported object and invalidation handler are all in place before resume(), so no
    // message or invalidation can arrive without a receiver. The handlers capture this, so the
    // object has to outlive the connection's last callback; close() sees to that.
    explicit DiscoveryClient(const std::shared_ptr<platform::tavel::Endpoint>& endpoint) {
        connection = ObjectConnection::createFromEndpoint(endpoint);
        connection->setRemoteObjectInterface(R::serviceInterface());
        connection->setExportedInterface(R::clientInterface());
        auto table = std::make_shared<platform::tavel::MethodTable>();
        table
            ->on(R::kAvailableEndpointsDidChange,
                 [this](Arguments a, platform::tavel::ReplyBlock) {
                     // The list is stored before the event line is added. A test that has taken
                     // "endpoints 2" can therefore call announced() and find that list, or a newer
                     // one.
                     auto list = SVAVDistantEndpoint::endpointsFromArgument(a[0]);
                     {
                         std::lock_guard<std::mutex> lock(m);
                         lastEndpoints = list;
                     }
                     events.add("endpoints " + std::to_string(list.size()));
                 })
            .on(R::kAvailableOutputDevicesDidChange, [this](Arguments a, platform::tavel::ReplyBlock) {
                events.add("devices " + std::to_string(a[0].size()));
            });
        connection->setExportedObject(table);
        connection->setInvalidationHandler([this] { events.add("invalidated"); });
        connection->resume();
    }
    ~DiscoveryClient() { close(); }
    // Waits for the invalidation handler to report before letting go, because the handler uses
    // this object. Once the connection is null a second call does nothing, so the destructor may
    // follow an explicit close. A test that has already taken the "invalidated" line must reset
    // the connection itself, or this would wait the full 20 s for a second one.
    void close() {
        if (!connection) return;
        connection->invalidate();
        events.take("invalidated");
        connection.reset();
    }
    void setMode(uint32_t mode) { call(connection, R::kSetDiscoveryMode, {Value(uint64_t{mode})}); }
    std::string mode() {
        auto a = call(connection, R::kGetDiscoveryMode);
        return a.empty() ? "failed" : text(a[0]);
    }
    // Asks the service for its current list, whereas announced() reads the last list pushed to
    // this client. A failed call and a service with no endpoints both give an empty vector.
    std::vector<SVAVDistantEndpoint> endpoints() {
        auto a = call(connection, R::kGetAvailableEndpoints);
        return a.empty() ? std::vector<SVAVDistantEndpoint>{} : SVAVDistantEndpoint::endpointsFromArgument(a[0]);
    }
    // The endpoint with `instance` in the list of the last change.
    std::optional<SVAVDistantEndpoint> announced(const std::string& instance) {
        std::lock_guard<std::mutex> lock(m);
        for (const auto& e : lastEndpoints)
            if (const std::string* id = e.descriptor.getString(audio::kEndpointInstanceIDKey); id && *id == instance)
                return e;
        return std::nullopt;
    }
};

// A client's connection to a hosted endpoint's external device.
struct DeviceClient {
    std::shared_ptr<ObjectConnection> connection;
    Lines events;

    // Set up in the same order as DiscoveryClient: everything is installed before resume(), and
    // close() waits for the handler that captures this.
    explicit DeviceClient(const std::shared_ptr<platform::tavel::Endpoint>& endpoint) {
        connection = ObjectConnection::createFromEndpoint(endpoint);
        connection->setRemoteObjectInterface(D::serviceInterface());
        connection->setExportedInterface(D::clientInterface());
        auto table = std::make_shared<platform::tavel::MethodTable>();
        // Makes one handler per event kind, which writes the head and then every argument through
        // text(). A volume change with 0.75, "den" and "D-1" becomes "volume 0.75 den D-1", and a
        // state change with no error ends in "-".
        auto line = [this](std::string head) {
            return [this, head](Arguments a, platform::tavel::ReplyBlock) {
                std::string l = head;
                for (const auto& v : a) l += " " + text(v);
                events.add(l);
            };
        };
        table->on(D::kConnectionStateDidChange, line("state"))
            .on(D::kNameDidChange, line("name"))
            .on(D::kDidReceiveCustomData, line("custom"))
            .on(D::kVolumeDidChange, line("volume"));
        connection->setExportedObject(table);
        connection->setInvalidationHandler([this] { events.add("invalidated"); });
        connection->resume();
    }
    ~DeviceClient() { close(); }
    void close() {
        if (!connection) return;
        connection->invalidate();
        events.take("invalidated");
        connection.reset();
    }
    // Returns without waiting for the daemon to handle the call. A test that depends on its effect
    // follows it with ask() on the same client or waits for the peer to report it.
    void send(const char* selector, Arguments args = {}) { connection->remoteObjectProxy()->invoke(selector, std::move(args)); }
    // A call with a reply also orders: everything sent before it has been handled.
    Arguments ask(const char* selector, Arguments args = {}) { return call(connection, selector, std::move(args)); }
};

class HostedRoutingTest : public MediaAppTest {
  protected:
    // Gives the test's own executable the hosted routing entitlement. The daemon is not started
    // here, so that each test can first write other entries, publish endpoints or start device
    // peers.
    void SetUp() override {
        root_.writeFile("/etc/tavel/entitlements.d/hosted-test.plist",
                        registryEntry("/proc/self/exe", "com.example.hosted", kHostedRouting));
    }
    std::shared_ptr<platform::tavel::Endpoint> serviceEndpoint() {
        auto reply = request(message(kSVTavelGetHostedRoutingTavelEndpointMessage));
        const auto* e = reply.get(kSVTavelCustomTavelEndpointKey);
        return e ? e->asEndpoint() : nullptr;
    }
    // An external device's process serving `service`.
    std::unique_ptr<Child> devicePeer(const std::string& service) {
        // Waiting for "ready" means the service is up before the caller starts the daemon, which
        // may look for the device as soon as it hosts the endpoint. EXPECT is used because a fatal
        // gtest assertion cannot stand in a function that returns a value.
        auto peer = std::make_unique<Child>(buildPath("media/routing/sonivo_external_device_peer"), root_("/peer.log"));
        peer->send("serve " + service);
        EXPECT_FALSE(peer->expect("ready").empty());
        return peer;
    }
    static Value endpoint(const std::string& instance, const std::string& group, std::initializer_list<const char*> uids,
                          const std::string& deviceService = "") {
        // The instance serves as both identifier and name, and `group` becomes the unique ID that
        // endpoints of one group share. Without a device service the device key is left out, which
        // is how "hall" ends up with no listener. With one, "kitchen" yields "Speaker kitchen",
        // "kitchen.local" and port 7000, the values the metadata checks expect.
        Value::Array list;
        for (const char* u : uids) list.push_back(u);
        Value e = Value::dictionary({{audio::kEndpointInstanceIDKey, instance},
                                     {audio::kEndpointUniqueIDKey, group},
                                     {audio::kEndpointNameKey, instance},
                                     {audio::kEndpointOutputDeviceUIDsKey, Value(list)}});
        if (!deviceService.empty())
            e.setValue(audio::kEndpointExternalDeviceKey,
                       Value::dictionary({{audio::kExternalDeviceServiceKey, deviceService},
                                          {audio::kExternalDeviceNameKey, "Speaker " + instance},
                                          {audio::kExternalDeviceHostNameKey, instance + ".local"},
                                          {audio::kExternalDevicePortKey, 7000},
                                          {audio::kExternalDevicePairedKey, true}}));
        return e;
    }
    // Reads the attribute from the test process, so it shows what the daemon asked of the audio
    // system and not what a session says about itself. An attribute that was never set reads as 0,
    // just like one set back to 0.
    static uint64_t sharedMode() {
        return audio::SystemController::shared().attribute(audio::kEndpointDiscoveryModeAttribute).asUInt().value_or(0);
    }
    size_t logCount(const std::string& text) {
        // Takes a fresh copy of the log on each call, so it can be used inside waitFor. Inside
        // this method the parameter hides the text() helper.
        std::string l = log();
        size_t n = 0;
        for (auto at = l.find(text); at != std::string::npos; at = l.find(text, at + 1)) ++n;
        return n;
    }
};

TEST_F(HostedRoutingTest, TheEndpointGoesOnlyToEntitledClientsAndItsListenerChecksToo) {
    registerClient("com.example.plain", "");
    startDaemon();
    auto plain = client();
    EXPECT_EQ(errorOf(ask(*plain, "983053")), "7");
    auto endpoint = serviceEndpoint();
    ASSERT_TRUE(endpoint);
    // Passed on to a process without the entitlement (here: ourselves, after losing it).
    root_.writeFile("/etc/tavel/entitlements.d/hosted-test.plist",
                    registryEntry("/proc/self/exe", "com.example.hosted", ""));
    // The endpoint was obtained while the process was still entitled. Holding it is not enough:
    // the listener decides again when a connection arrives, by the registry as it stands then.
    DiscoveryClient refused(endpoint);
    EXPECT_EQ(refused.events.take("invalidated"), "invalidated");
    // The "invalidated" line is already taken, so the connection is dropped here to keep the
    // destructor's close() from waiting for another.
    refused.connection.reset();
    EXPECT_TRUE(waitFor([&] { return log().find("not entitled to hosted routing") != std::string::npos; }));
}

TEST_F(HostedRoutingTest, TheSharedSessionRunsAtTheLargestModeAnySessionAsksFor) {
    startDaemon();
    auto endpoint = serviceEndpoint();
    ASSERT_TRUE(endpoint);
    // Held by pointer so that each session can be ended in the middle of the test. The shared mode
    // should follow the larger of the two: 1 with a at 1 and b at 0, 2 once b asks for 2, 1 again
    // when b goes, and 0 when a goes too.
    auto a = std::make_unique<DiscoveryClient>(endpoint);
    auto b = std::make_unique<DiscoveryClient>(endpoint);
    EXPECT_EQ(a->mode(), "0");
    a->setMode(0);  // the mode it has: nothing changes
    a->setMode(1);
    // The attribute is polled, because the reply to setMode() is not taken as proof that the
    // shared session has already been updated.
    EXPECT_TRUE(waitFor([] { return sharedMode() == 1; }));
    a->setMode(1);
    b->setMode(2);
    EXPECT_TRUE(waitFor([] { return sharedMode() == 2; }));
    // Each session answers its own mode, not the shared one.
    EXPECT_EQ(a->mode(), "1");
    EXPECT_EQ(b->mode(), "2");
    b.reset();
    EXPECT_TRUE(waitFor([] { return sharedMode() == 1; }));
    a.reset();
    EXPECT_TRUE(waitFor([] { return sharedMode() == 0; }));
    EXPECT_TRUE(waitFor([&] { return log().find("Hosted discovery session invalidated") != std::string::npos; }));
    // 1, 2, 1 and 0: the repeated and unchanged settings changed nothing.
    EXPECT_EQ(logCount("Updating shared discovery session discovery mode"), 4u);
}

// The daemon's report shows the shared session's mode, each client's session and each hosted
// endpoint, and the streaming security settings.
TEST_F(HostedRoutingTest, TheDiagnosticReportShowsTheHostedSessionsAndEndpoints) {
    root_.writeFile(
        "/etc/tavel/entitlements.d/hosted-test.plist",
        registryEntry("/proc/self/exe", "com.example.hosted",
                      std::string(kHostedRouting) + "<key>com.zelko.sonivod.diagnostics</key><true/>"));
    audio::publishRoutingEndpoints({endpoint("kitchen", "G1", {"K-1"}), endpoint("hall", "G2", {"H-1"})});
    startDaemon();
    auto report = [&] {
        // The text points into the reply: keep the reply while it is copied.
        const auto reply = request(message(kSVTavelCollectDiagnosticMessage));
        auto text = reply.getString(kSVTavelDiagnosticKey);
        return text ? std::string(*text) : std::string();
    };
    const std::string section = "\nHosted Routing\n" + std::string(80, '-') + "\n\n";
    std::string text = report();
    EXPECT_NE(
        text.find("Virelo Security Settings: <SVAVVireloSecuritySettings securityMode = 0, flags = 0>\n"),
        std::string::npos)
        << text;
    // Both endpoints are already published at this point, yet none is listed: with no client
    // session the mode is 0 and nothing is hosted.
    EXPECT_NE(text.find(section + "Hosted Discovery Mode: " + SVSonivoCopyRouteDiscoveryModeDescription(0) +
                        "\n\nDiscovery Sessions:\n(None)\n\nEndpoints:\n(None)\n"),
              std::string::npos)
        << text;

    DiscoveryClient discovery(serviceEndpoint());
    discovery.setMode(1);
    // The second report is requested only after this event, since the hosted endpoints it should
    // list exist by then.
    ASSERT_FALSE(discovery.events.take("endpoints 2").empty());
    text = report();
    auto at = text.find(section);
    ASSERT_NE(at, std::string::npos) << text;
    // Cuts the report at the heading of the next section, so that the matches below cannot come
    // from some other part of it.
    std::string hosted = text.substr(at, text.find("\nVirtual Audio Server\n") - at);
    EXPECT_NE(hosted.find("Hosted Discovery Mode: " + SVSonivoCopyRouteDiscoveryModeDescription(1) + "\n"),
              std::string::npos)
        << hosted;
    EXPECT_NE(hosted.find("pid = " + std::to_string(::getpid())), std::string::npos) << hosted;
    auto endpoints = hosted.substr(hosted.find("Endpoints:\n"));
    // Counts the descriptions by their type name. Together with the search for each instance name
    // this shows that both endpoints are listed and nothing is listed twice.
    size_t described = 0;
    for (auto e = endpoints.find("SVDAVHostedEndpoint "); e != std::string::npos;
         e = endpoints.find("SVDAVHostedEndpoint ", e + 1))
        ++described;
    EXPECT_EQ(described, 2u) << hosted;
    for (const char* instance : {"kitchen", "hall"})
        EXPECT_NE(endpoints.find(instance), std::string::npos) << hosted;
}

TEST_F(HostedRoutingTest, ClientsSeeEndpointsAndDriveAnExternalDeviceThroughTheDaemon) {
    auto peer = devicePeer("com.example.device.kitchen");
    audio::publishRoutingEndpoints({endpoint("kitchen", "G1", {"K-1"}, "com.example.device.kitchen"),
                                    endpoint("hall", "G2", {"H-1"})});
    startDaemon();
    DiscoveryClient discovery(serviceEndpoint());
    discovery.setMode(1);
    ASSERT_FALSE(discovery.events.take("endpoints 2").empty());
    auto list = discovery.endpoints();
    ASSERT_EQ(list.size(), 2u);
    auto kitchen = discovery.announced("kitchen");
    auto hall = discovery.announced("hall");
    ASSERT_TRUE(kitchen && hall);
    EXPECT_FALSE(hall->externalDeviceListenerEndpoint);  // no device, no listener
    ASSERT_TRUE(kitchen->externalDeviceListenerEndpoint);
    // The device's process hears this before any client has connected to the listener, so it comes
    // from the daemon hosting the endpoint.
    EXPECT_EQ(peer->expect("recovery"), "recovery 1");

    DeviceClient device(kitchen->externalDeviceListenerEndpoint);
    auto metadata = device.ask(D::kGetExternalDeviceMetadata);
    ASSERT_EQ(metadata.size(), 2u);
    auto m = SVAVDistantExternalDeviceMetadata::fromValue(metadata[0]);
    EXPECT_EQ(m.name.value_or(""), "Speaker kitchen");
    EXPECT_EQ(m.hostName.value_or(""), "kitchen.local");
    EXPECT_EQ(m.hostPort, 7000);
    EXPECT_TRUE(m.paired);
    auto origin = device.ask(D::kGetCustomOriginData);
    // The reply carries a value and an error. Here the value is null and the error is 5, which
    // also shows that a failure reported in the reply differs from a failed call, where ask()
    // would return nothing.
    ASSERT_EQ(origin.size(), 2u);
    EXPECT_EQ(text(origin[0]), "-");
    EXPECT_EQ(text(origin[1]), "error 5");
    EXPECT_EQ(text(device.ask(D::kGetConnectionState).at(0)), "0");

    // A client that registered no callbacks still hears its own connect: 1, then 2 at once.
    device.send(D::kConnectWithOptions, {Value(uint64_t{4})});
    EXPECT_EQ(peer->expect("connect"), "connect 4");
    EXPECT_EQ(device.events.take("state"), "state 1 -");
    EXPECT_EQ(device.events.take("state"), "state 2 -");
    EXPECT_EQ(text(device.ask(D::kGetConnectionState).at(0)), "2");

    // The "-" is the null error of a successful call. The peer's line then shows what really
    // reached the device: the UID follows the volume when one was given, and is absent when the
    // argument was null.
    EXPECT_EQ(text(device.ask(D::kSetOutputDeviceVolume, {Value(0.5), Value("K-1")}).at(0)), "-");
    EXPECT_EQ(peer->expect("setvolume"), "setvolume 0.5 K-1");
    EXPECT_EQ(text(device.ask(D::kSetOutputDeviceVolume, {Value(0.25), Value()}).at(0)), "-");
    EXPECT_EQ(peer->expect("setvolume"), "setvolume 0.25");
    // Not a volume: refused before the device; out of range: held to 0..1.
    for (double invalid : {std::nan(""), HUGE_VAL, -HUGE_VAL})
        EXPECT_EQ(text(device.ask(D::kSetOutputDeviceVolume, {Value(invalid), Value("K-1")}).at(0)), "error 5");
    EXPECT_EQ(text(device.ask(D::kSetOutputDeviceVolume, {Value("loud"), Value("K-1")}).at(0)), "error 5");
    // Out of range is not an error for the caller: 1.5 reaches the device as 1 and, below, -0.5 as
    // 0, and both calls succeed.
    EXPECT_EQ(text(device.ask(D::kSetOutputDeviceVolume, {Value(1.5), Value("K-1")}).at(0)), "-");
    EXPECT_EQ(peer->expect("setvolume"), "setvolume 1 K-1");
    EXPECT_EQ(text(device.ask(D::kSetOutputDeviceVolume, {Value(-0.5), Value()}).at(0)), "-");
    EXPECT_EQ(peer->expect("setvolume"), "setvolume 0");
    // The volumes last set were 0 without a UID and 1 for K-1, so 0.25 and 0.5 show that a read
    // does not simply echo the last value sent.
    EXPECT_EQ(text(device.ask(D::kOutputDeviceVolume, {Value()}).at(0)), "0.25");
    EXPECT_EQ(text(device.ask(D::kOutputDeviceVolume, {Value("K-1")}).at(0)), "0.5");
    EXPECT_EQ(peer->expect("volume-of"), "volume-of K-1");
    Value adding = Value::array({"K-1"}), none = Value::array({});
    // The call takes a number and three lists of UIDs. The peer prints the lists in order, each
    // UID followed by a comma, so only the first one shows K-1.
    EXPECT_EQ(text(device.ask(D::kModifyOutputContext, {Value(2), adding, none, none}).at(0)), "-");
    EXPECT_EQ(peer->expect("context"), "context 2 [K-1,] [] []");
    device.send(D::kSendCustomData, {Value::data("hello"), Value("greeting")});
    EXPECT_EQ(peer->expect("custom"), "custom hello greeting");
    EXPECT_EQ(text(device.ask(D::kPingWithTimeout, {Value(1.5)}).at(0)), "pong");
    EXPECT_EQ(peer->expect("ping"), "ping 1.5");
    device.send(D::kUnpair);
    EXPECT_EQ(peer->expect("unpair"), "unpair");
    device.send(D::kDisconnect, {Value()});
    EXPECT_EQ(peer->expect("disconnect"), "disconnect -");
}

TEST_F(HostedRoutingTest, DeviceEventsAndWishesFollowWhatEachClientAskedFor) {
    auto peer = devicePeer("com.example.device.den");
    audio::publishRoutingEndpoints({endpoint("den", "G1", {"D-1"}, "com.example.device.den")});
    startDaemon();
    DiscoveryClient discovery(serviceEndpoint());
    discovery.setMode(1);
    ASSERT_FALSE(discovery.events.take("endpoints 1").empty());
    auto den = discovery.announced("den");
    ASSERT_TRUE(den && den->externalDeviceListenerEndpoint);
    // Three clients share one listener and one device. Registered callbacks decide which events a
    // client is sent; notifications say what the device should report. `names` and `volumes` set
    // both with different choices, while `silent` registers no callbacks and asks for no
    // notifications.
    DeviceClient names(den->externalDeviceListenerEndpoint);
    auto volumes = std::make_unique<DeviceClient>(den->externalDeviceListenerEndpoint);
    DeviceClient silent(den->externalDeviceListenerEndpoint);
    names.send(D::kSetRegisteredCallbacks, {Value(uint64_t{D::kCallbackName})});
    names.send(D::kSetNotifications, {Value(uint64_t{D::kNotificationNowPlaying})});
    volumes->send(D::kSetRegisteredCallbacks, {Value(uint64_t{D::kCallbackVolume | D::kCallbackConnectionState})});
    volumes->send(D::kSetNotifications, {Value(uint64_t{D::kNotificationVolume})});
    silent.send(D::kSetNotifications, {Value(uint64_t{0})});
    // Each client's calls are handled in order: once these answer, the wishes are set.
    names.ask(D::kGetConnectionState);
    volumes->ask(D::kGetConnectionState);
    silent.ask(D::kGetConnectionState);
    // The device is told the combined wishes: now-playing from one client and volume from another.
    // The 0 from `silent` takes nothing away from what the others asked for.
    EXPECT_EQ(peer->expect("wants-nowplaying"), "wants-nowplaying 1");
    EXPECT_EQ(peer->expect("wants-volume"), "wants-volume 1");

    peer->send("name Study");
    peer->send("volume nan den D-1");  // not a volume: goes to nobody
    peer->send("volume 0.75 den D-1");
    peer->send("custom note hi");
    peer->send("state 3");
    EXPECT_EQ(names.events.take("name"), "name Study");
    EXPECT_EQ(volumes->events.take("volume"), "volume 0.75 den D-1");
    EXPECT_EQ(volumes->events.take("state"), "state 3 -");
    // A barrier for what the others would have got: a name comes after everything above.
    peer->send("name Study2");
    EXPECT_EQ(names.events.take("name"), "name Study2");
    // These checks look at what is already queued, so they have to come after "name Study2" has
    // been taken.
    EXPECT_FALSE(names.events.holds("volume") || names.events.holds("state") || names.events.holds("custom"));
    EXPECT_FALSE(volumes->events.holds("name") || volumes->events.holds("custom"));
    EXPECT_FALSE(silent.events.holds("name") || silent.events.holds("volume") || silent.events.holds("state"));
    // Nobody registered custom data: the device's callback for it was never set.
    EXPECT_EQ(logCount("bytes of custom data with name note"), 0u);

    // The one client that wanted volumes leaves: the device no longer reports them to us.
    volumes.reset();
    EXPECT_EQ(peer->expect("wants-volume"), "wants-volume 0");
    EXPECT_TRUE(waitFor([&] { return log().find("client did disconnect") != std::string::npos; }));
    // The name sent next serves as the barrier: once "name Study3" is here, the 0.1 before it has
    // been dealt with. The count of 1 below is for the 0.75 alone, as neither the NaN nor this
    // change is logged as received.
    peer->send("volume 0.1 den D-1");
    peer->send("name Study3");
    EXPECT_EQ(names.events.take("name"), "name Study3");
    EXPECT_EQ(logCount("did receive volume change"), 1u);
}

TEST_F(HostedRoutingTest, AnEndpointThatLeftDiscoveryStaysWhileItsClientUsesIt) {
    auto peer = devicePeer("com.example.device.attic");
    Value attic = endpoint("attic", "G1", {"A-1"}, "com.example.device.attic");
    Value porch = endpoint("porch", "G2", {"P-1"});
    audio::publishRoutingEndpoints({attic, porch});
    startDaemon();
    DiscoveryClient discovery(serviceEndpoint());
    discovery.setMode(1);
    ASSERT_FALSE(discovery.events.take("endpoints 2").empty());
    auto found = discovery.announced("attic");
    ASSERT_TRUE(found && found->externalDeviceListenerEndpoint);
    auto user = std::make_unique<DeviceClient>(found->externalDeviceListenerEndpoint);
    // Connecting matters for the rest of the test: an endpoint that has left discovery is kept
    // only if its device is also connected, so the test waits for state 2 before unpublishing.
    user->send(D::kConnectWithOptions, {Value(uint64_t{0})});
    EXPECT_EQ(user->events.take("state"), "state 1 -");
    EXPECT_EQ(user->events.take("state"), "state 2 -");

    // Both leave discovery: the unused one goes, the one in use with a connected device stays.
    audio::publishRoutingEndpoints({});
    // Nothing is published any more, so the one endpoint left in the announced list is "attic",
    // kept by its client. The single removal logged so far is that of "porch".
    ASSERT_FALSE(discovery.events.take("endpoints 1").empty());
    EXPECT_TRUE(discovery.announced("attic"));
    EXPECT_EQ(logCount("Removing hosted endpoint"), 1u);
    EXPECT_NE(log().find("endpoint has no connected external device clients = YES"), std::string::npos);

    // With its only client gone, "attic" loses what kept it, which brings the count of removals to
    // 2. The list is then asked for afresh instead of being read from the last announcement.
    user.reset();
    EXPECT_TRUE(waitFor([&] { return logCount("Removing hosted endpoint") == 2; }));
    EXPECT_TRUE(discovery.endpoints().empty());
}

TEST_F(HostedRoutingTest, ClientConnectionsAndCustomDataAreBounded) {
    auto peer = devicePeer("com.example.device.loft");
    audio::publishRoutingEndpoints({endpoint("loft", "G1", {"L-1"}, "com.example.device.loft")});
    startDaemon();
    // This local hides the endpoint() helper of the fixture for the rest of the test, so the
    // helper has to be called before it.
    auto endpoint = serviceEndpoint();
    std::vector<std::unique_ptr<DiscoveryClient>> sessions;
    for (size_t i = 0; i < SVDAVHostedRoutingService::kMaximumHostedDiscoverySessions; ++i) {
        sessions.push_back(std::make_unique<DiscoveryClient>(endpoint));
        // The round trip shows that the daemon has accepted this session before the next one
        // connects. Without it, the connection refused later might not be the one past the limit.
        ASSERT_EQ(sessions.back()->mode(), "0") << i;
    }
    DiscoveryClient oneTooMany(endpoint);
    EXPECT_EQ(oneTooMany.events.take("invalidated"), "invalidated");
    oneTooMany.connection.reset();

    sessions[0]->setMode(1);
    ASSERT_FALSE(sessions[0]->events.take("endpoints 1").empty());
    auto loft = sessions[0]->announced("loft");
    ASSERT_TRUE(loft && loft->externalDeviceListenerEndpoint);
    std::vector<std::unique_ptr<DeviceClient>> clients;
    for (size_t i = 0; i < SVDAVHostedEndpoint::kMaximumExternalDeviceClients; ++i) {
        clients.push_back(std::make_unique<DeviceClient>(loft->externalDeviceListenerEndpoint));
        // As with the sessions, a reply proves that the client was admitted, so exactly the
        // maximum number is in place when the extra one tries.
        ASSERT_FALSE(clients.back()->ask(D::kGetConnectionState).empty()) << i;
    }
    DeviceClient refused(loft->externalDeviceListenerEndpoint);
    EXPECT_EQ(refused.events.take("invalidated"), "invalidated");
    refused.connection.reset();

    // Too much custom data goes neither way; what fits still does.
    auto& first = *clients[0];
    first.send(D::kSetRegisteredCallbacks, {Value(uint64_t{D::kCallbackCustomData})});
    // One byte over the limit. "small" follows on the same connection, so when the peer's next
    // custom line is "custom hi small", the large one was dropped and not merely late.
    first.send(D::kSendCustomData,
               {Value::data(std::string(SVDAVHostedEndpoint::kMaximumCustomDataSize + 1, 'x')), Value("big")});
    first.send(D::kSendCustomData, {Value::data("hi"), Value("small")});
    EXPECT_EQ(peer->expect("custom"), "custom hi small");
    // The same limit in the other direction. The peer's command names the data first and its
    // content second, whereas the client's event line has the content first, hence "custom ok
    // small". One drop each way makes the 2 in the log.
    peer->send("custom big " + std::string(SVDAVHostedEndpoint::kMaximumCustomDataSize + 1, 'y'));
    peer->send("custom small ok");
    EXPECT_EQ(first.events.take("custom"), "custom ok small");
    EXPECT_EQ(logCount("Dropping custom data"), 2u);
}

// The purge decisions on their own, for the shapes that matter.
TEST(HostedRoutingPurge, EndpointsGoOnlyWhenUndiscoverableAndUnusedDisconnectedOrReshaped) {
    // An empty group leaves the unique ID unset instead of storing an empty string, so "lone"
    // stands for an endpoint that belongs to no group.
    auto concrete = [](const std::string& instance, const std::string& group, std::vector<std::string> uids) {
        audio::RoutingEndpoint e;
        e.instanceID = instance;
        if (!group.empty()) e.uniqueID = group;
        e.outputDeviceUIDs = std::move(uids);
        return std::make_shared<SVAVConcreteEndpoint>(e);
    };
    auto a = concrete("a", "G", {"A"});
    auto aWithB = concrete("a2", "G", {"A", "B"});
    auto b = concrete("b", "H", {"B"});
    auto lone = concrete("lone", "", {"L"});
    auto takesA = concrete("x", "K", {"A"});
    // The candidate holds the endpoint, whether clients use it and whether its device is
    // disconnected. The three flags after it are the expected results.
    struct Case {
        const char* name;
        std::vector<const SVAVConcreteEndpoint*> discovered;
        SVDAVHostedPurgeCandidate hosted;
        bool topology, discoverable, purge;
    };
    // An endpoint goes when it is not discoverable and is also unused, disconnected or in a
    // reshaped group. In the fifth case G grows from {A} to {A, B}, and in the sixth K takes A
    // from G. An endpoint without a group cannot be marked as reshaped.
    std::vector<Case> cases = {
        {"discoverable, unused, disconnected: stays", {a.get()}, {a.get(), false, true}, false, true, false},
        {"gone, used, connected, same shape: stays", {}, {a.get(), true, false}, false, false, false},
        {"gone, unused: goes", {}, {a.get(), false, false}, false, false, true},
        {"gone, used, disconnected: goes", {}, {a.get(), true, true}, false, false, true},
        {"gone, used, its group grew: goes", {aWithB.get()}, {a.get(), true, false}, true, false, true},
        {"gone, used, another group took its device: goes", {takesA.get()}, {a.get(), true, false},
         true, false, true},
        {"gone, used, no group: stays", {b.get()}, {lone.get(), true, false}, false, false, false},
    };
    for (const auto& c : cases) {
        // One candidate is passed at a time, so the single result belongs to it and the cases
        // cannot influence each other.
        auto reasons = SVDAVHostedPurgeReasonsFor(c.discovered, {c.hosted});
        ASSERT_EQ(reasons.size(), 1u) << c.name;
        EXPECT_EQ(reasons[0].endpointGroupTopologyWasModified, c.topology) << c.name;
        EXPECT_EQ(reasons[0].endpointIsDiscoverable, c.discoverable) << c.name;
        EXPECT_EQ(reasons[0].shouldPurge(), c.purge) << c.name;
    }
    // A discovered group sharing a device with another hosted group marks both; a group whose
    // own set changed is marked alone.
    auto takesB = concrete("y", "K", {"B"});
    // The first table is what discovery shows, the second what is hosted: G has {A} and H has {B}.
    // K now holds B, so K and H are marked. G is not, although discovery no longer shows it:
    // absence alone is not a change of shape.
    EXPECT_EQ(SVDAVModifiedDeviceGroups(SVDAVBuildDeviceGroupTable({takesB.get()}),
                                        SVDAVBuildDeviceGroupTable({a.get(), b.get()})),
              (std::set<std::string>{"H", "K"}));
    // Here G is in both tables but its set went from {A} to {A, B}, so it is marked for its own
    // change. H also holds B and still stays unmarked.
    EXPECT_EQ(SVDAVModifiedDeviceGroups(SVDAVBuildDeviceGroupTable({aWithB.get()}),
                                        SVDAVBuildDeviceGroupTable({a.get(), b.get()})),
              (std::set<std::string>{"G"}));
}

}  // namespace
}  // namespace sonivod_testing
