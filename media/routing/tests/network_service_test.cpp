// The network service over a real responder on loopback: TXT contents, publishing before the
// device info, failure and retry, renaming and connections, checked by querying it the way a
// resolver does.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <thread>
#include <vector>

#include "media/client/SVDefines.h"
#include "media/client/SVUserSettings.h"
#include "media/core/tests/DaemonFixture.h"
#include "media/routing/SVDExternalDeviceNetworkServices.h"
#include "media/routing/SVDRemoteControlNetworkService.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/prefs/Preferences.h"
#include "platform/runloop/RunLoop.h"
#include "testing/scratch/ScratchRoot.h"
#include "testing/scratch/LoopbackPort.h"

using namespace std::chrono_literals;
using platform::dnssd::Message;
using platform::dnssd::TXTEntries;

namespace {

bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds bound = 30s) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        platform::runloop::RunLoop::main()->runFor(5ms);
    }
    return true;
}

std::vector<uint8_t> bytes(const std::string& s) {
    return {s.begin(), s.end()};
}

// Asks the responder over UDP from a port of its own, as dig does.
class Resolver {
  public:
    Resolver() {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    }
    ~Resolver() { close(fd_); }
    void send(uint16_t port, const std::string& name, uint16_t type) {
        platform::dnssd::MessageWriter w(1, 0);
        w.addQuestion({name, type, platform::dnssd::kClassIN, false});
        auto packet = w.finish();
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    }
    // The next reply; nullopt when the wait ran out.
    std::optional<Message> next(std::chrono::milliseconds bound = 30s) {
        std::optional<Message> got;
        pumpUntil(
            [&] {
                pollfd p{fd_, POLLIN, 0};
                if (poll(&p, 1, 0) != 1) return false;
                uint8_t buf[9000];
                ssize_t n = recv(fd_, buf, sizeof buf, 0);
                got = platform::dnssd::parseMessage(buf, static_cast<size_t>(n));
                return true;
            },
            bound);
        return got;
    }
    // One question and its reply. Asked again and again while a service is still probing,
    // which answers nothing: each try waits a little, the caller's loop bounds them all.
    std::optional<Message> ask(uint16_t port, const std::string& name, uint16_t type) {
        send(port, name, type);
        return next(200ms);
    }

  private:
    int fd_ = -1;
};

class NetworkServiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::dnssd::Configuration c;
        c.port = 0;
        c.hostName = "watch";
        c.defaultServiceName = "Watch";
        c.probeInterval = 10ms;
        responder_ = platform::dnssd::Responder::create(c, platform::runloop::RunLoop::main());
        info_.identifier = "ID-1";
        info_.name = "My Watch";
        info_.model = "Watch";
        info_.systemBuildVersion = "21A1";
        info_.localReceiverPairingIdentity = "pairing-id";
    }
    SVDRemoteControlNetworkService::Options options() {
        SVDRemoteControlNetworkService::Options o;
        o.responder = responder_;
        o.retryDelay = 20ms;
        o.bluetooth = false;
        o.currentDeviceInfo = [this] { return info_; };
        return o;
    }
    // The TXT entries the responder answers for the published instance.
    std::optional<TXTEntries> publishedTXT(const std::string& instance) {
        auto reply = resolver_.ask(responder_->boundPort(), instance, platform::dnssd::kTypeTXT);
        if (!reply || reply->answers.size() != 1) return std::nullopt;
        return platform::dnssd::dictionaryFromTXTRecordData(reply->answers[0].rdata);
    }

    zelko::testing::ScratchRoot root_;
    std::shared_ptr<platform::dnssd::Responder> responder_;
    SVPairedDevice info_;
    Resolver resolver_;
};

std::vector<uint8_t> valueOf(const TXTEntries& entries, const char* key) {
    for (const auto& [k, v] : entries)
        if (k == key) return v;
    ADD_FAILURE() << "no key " << key;
    return {};
}

TEST(NetworkServiceTXT, SevenKeysAlwaysWithValuesCutAtACharacter) {
    struct Case {
        const char* what;
        SVPairedDevice info;
        std::optional<std::vector<uint8_t>> address;
        const char* name;
        const char* allowPairing;
    };
    SVPairedDevice full;
    full.identifier = "ID";
    full.name = "Name";
    full.model = "Model";
    full.systemBuildVersion = "1A";
    full.localReceiverPairingIdentity = "PI";
    SVPairedDevice bare;  // no name, model or anything else
    bare.pairingAllowed = false;
    const Case cases[] = {
        {"full", full, std::vector<uint8_t>{1, 2, 3, 4, 5, 6}, "Name", "YES"},
        {"bare, pairing not allowed", bare, std::nullopt, "", "NO"},
    };
    for (const auto& c : cases) {
        auto entries = SVDRemoteControlNetworkService::txtEntries(c.info, c.address);
        ASSERT_EQ(entries.size(), 7u) << c.what;
        EXPECT_EQ(valueOf(entries, kSVExternalDeviceNameTXTRecordKey), bytes(c.name)) << c.what;
        EXPECT_EQ(valueOf(entries, kSVExternalDeviceAllowPairingTXTRecordKey), bytes(c.allowPairing))
            << c.what;
        EXPECT_EQ(valueOf(entries, kSVExternalDeviceBluetoothAddressTXTRecordKey),
                  c.address.value_or(std::vector<uint8_t>{}))
            << c.what;
        // Through the TXT encoding and back: every key is there, empty ones too.
        auto back = platform::dnssd::dictionaryFromTXTRecordData(
            platform::dnssd::dataFromTXTRecordDictionary(entries));
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, entries) << c.what;
    }
    // A name of 200 two-byte characters: "Name=" and the value fit 255 bytes, and the cut
    // falls between characters.
    SVPairedDevice longName;
    for (int i = 0; i < 200; ++i) longName.name = longName.name.value_or("") + "\xC3\xA9";
    auto name = valueOf(SVDRemoteControlNetworkService::txtEntries(longName, std::nullopt),
                        kSVExternalDeviceNameTXTRecordKey);
    EXPECT_EQ(name.size(), 250u);  // 255 - "Name=" rounded down to a whole character
    EXPECT_EQ(name.size() % 2, 0u);
}

TEST_F(NetworkServiceTest, AStartBeforeTheDeviceInfoPublishesOnceItArrives) {
    auto service =
        SVDRemoteControlNetworkService::initWithNetServiceType(kSVExternalDeviceLumoskTypeGeneric, options());
    // The device info is delivered on the main queue, after this.
    EXPECT_FALSE(service->netService());
    service->start();
    EXPECT_TRUE(service->isStarted());
    ASSERT_TRUE(pumpUntil([&] { return service->netService() && responder_->boundPort() != 0; }));
    std::optional<Message> reply;
    ASSERT_TRUE(pumpUntil([&] {
        reply =
            resolver_.ask(responder_->boundPort(), kSVExternalDeviceLumoskTypeGeneric + std::string("local."),
                          platform::dnssd::kTypePTR);
        return reply && !reply->answers.empty();
    }));
    ASSERT_EQ(reply->answers.size(), 1u);
    EXPECT_EQ(reply->answers[0].target, "Watch._sonivo-remote._tcp.local.");
    auto txt = publishedTXT("Watch._sonivo-remote._tcp.local.");
    ASSERT_TRUE(txt);
    EXPECT_EQ(txt->size(), 7u);
    EXPECT_EQ(valueOf(*txt, kSVExternalDeviceUniqueIdentifierTXTRecordKey), bytes("ID-1"));
    EXPECT_EQ(valueOf(*txt, kSVExternalDeviceBluetoothAddressTXTRecordKey), std::vector<uint8_t>{});

    // A new Bluetooth address and a device-info change both reach the published record.
    service->bluetoothAddressDidChange({0xAA, 0xBB, 0xCC, 0x01, 0x02, 0x03});
    ASSERT_TRUE(pumpUntil([&] {
        auto t = publishedTXT("Watch._sonivo-remote._tcp.local.");
        return t && valueOf(*t, kSVExternalDeviceBluetoothAddressTXTRecordKey) ==
                        std::vector<uint8_t>({0xAA, 0xBB, 0xCC, 0x01, 0x02, 0x03});
    }));
    SVPairedDevice changed = info_;
    changed.name = "Renamed";
    changed.pairingAllowed = false;
    auto data = SVPairedDeviceCreateExternalRepresentation(changed);
    platform::notify::NotificationCenter::defaultCenter().post(
        kSVDeviceInfoDidChangeNotification, nullptr,
        platform::Value::dictionary(
            {{kSVPairedDeviceUserInfoKey, platform::Value(platform::Value::Data(data))}}));
    ASSERT_TRUE(pumpUntil([&] {
        auto t = publishedTXT("Watch._sonivo-remote._tcp.local.");
        return t && valueOf(*t, kSVExternalDeviceNameTXTRecordKey) == bytes("Renamed");
    }));
    auto t = publishedTXT("Watch._sonivo-remote._tcp.local.");
    ASSERT_TRUE(t);
    EXPECT_EQ(valueOf(*t, kSVExternalDeviceAllowPairingTXTRecordKey), bytes("NO"));
    // The address learnt before is written into the new record.
    EXPECT_EQ(valueOf(*t, kSVExternalDeviceBluetoothAddressTXTRecordKey).size(), 6u);
    service->stop();
}

TEST_F(NetworkServiceTest, AFailedPublicationIsRetriedAndNotPublishedAfterAStop) {
    // The responder's port is taken: publishing fails until it is free.
    uint16_t takenPort = 0;
    int taken = zelko::testing::bindLoopback(SOCK_DGRAM, &takenPort);
    ASSERT_GE(taken, 0);
    platform::dnssd::Configuration c;
    c.port = takenPort;
    c.hostName = "watch";
    c.defaultServiceName = "Watch";
    c.probeInterval = 10ms;
    responder_ = platform::dnssd::Responder::create(c, platform::runloop::RunLoop::main());

    auto service =
        SVDRemoteControlNetworkService::initWithNetServiceType(kSVExternalDeviceLumoskTypeGeneric, options());
    service->start();
    // Created, failed, created again by the retry and failed again.
    ASSERT_TRUE(pumpUntil([&] { return service->failureCount() >= 2; }));
    close(taken);
    ASSERT_TRUE(pumpUntil([&] { return responder_->boundPort() != 0; }));
    std::optional<Message> reply;
    ASSERT_TRUE(pumpUntil([&] {
        reply = resolver_.ask(c.port, "_sonivo-remote._tcp.local.", platform::dnssd::kTypePTR);
        return reply && reply->answers.size() == 1;
    }));

    // A failure after stop: the retry makes the service again but does not publish it.
    service->stop();
    service->netServiceDidNotPublish(*service->netService(),
                                     platform::Value::dictionary({{"code", int64_t{-1}}}));
    EXPECT_FALSE(service->netService());
    ASSERT_TRUE(pumpUntil([&] { return service->netService() != nullptr; }));
    // A service of another type, published after the retry, is answered; ours is not.
    auto marker = platform::dnssd::NetService::create("local.", "_marker._tcp.", "M", 1, responder_);
    marker->publish();
    ASSERT_TRUE(pumpUntil([&] {
        reply = resolver_.ask(c.port, "_marker._tcp.local.", platform::dnssd::kTypePTR);
        return reply && reply->answers.size() == 1;
    }));
    // Asked first, answered never: the next reply is the marker's, asked second.
    resolver_.send(c.port, "_sonivo-remote._tcp.local.", platform::dnssd::kTypePTR);
    resolver_.send(c.port, "_marker._tcp.local.", platform::dnssd::kTypePTR);
    reply = resolver_.next();
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->answers.size(), 1u);
    EXPECT_EQ(reply->answers[0].target, "M._marker._tcp.local.");
}

// A remote picks a device by its instance name among those of one type (a user with several
// devices, or two runs on one host); the peer asks the responder the root's preferences name.
TEST_F(NetworkServiceTest, ThePeerFindsTheInstanceItNamesAtTheRootsResponder) {
    std::vector<std::shared_ptr<platform::dnssd::NetService>> services;
    for (auto [name, port] : {std::pair{"Living Room", 1111}, std::pair{"Kitchen", 2222}}) {
        services.push_back(platform::dnssd::NetService::create(
            "local.", kSVExternalDeviceLumoskTypeGeneric, name, static_cast<uint16_t>(port), responder_));
        services.back()->publish();
    }
    ASSERT_TRUE(pumpUntil([&] {
        if (responder_->boundPort() == 0) return false;
        auto reply =
            resolver_.ask(responder_->boundPort(), "_sonivo-remote._tcp.local.", platform::dnssd::kTypePTR);
        return reply && reply->answers.size() == 2;
    }));
    platform::prefs::setValue("Port", platform::Value(int64_t{responder_->boundPort()}),
                              platform::prefs::Domain("com.zelko.dnssd", platform::prefs::User::Any));

    struct Case {
        const char* asked;
        const char* answer;
    };
    const Case cases[] = {
        {"find Kitchen", "found Kitchen 127.0.0.1 2222"},
        {"find Living Room", "found Living Room 127.0.0.1 1111"},
        {"find kitchen", "found Kitchen 127.0.0.1 2222"},  // DNS names ignore case
        {"find Attic", "none"},
    };
    // The peer waits for its answers while this thread runs the responder's loop.
    sonivod_testing::Child peer(sonivod_testing::buildPath("media/routing/sonivo_external_device_peer"),
                                root_("/peer.log"));
    std::vector<std::string> answers;
    std::atomic<bool> done{false};
    std::thread asker([&] {
        for (const auto& c : cases) {
            peer.send(c.asked);
            answers.push_back(peer.expect(""));
        }
        peer.send("find");
        answers.push_back(peer.expect(""));
        done = true;
    });
    bool finished = pumpUntil([&] { return done.load(); }, 180s);
    asker.join();
    ASSERT_TRUE(finished);
    for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(answers[i], cases[i].answer) << cases[i].asked;
    // Without a name, the first instance answered.
    EXPECT_TRUE(answers.back() == cases[0].answer || answers.back() == cases[1].answer) << answers.back();
}

TEST_F(NetworkServiceTest, SettingsChooseTheServicesAndConnectionsAreHeldUntilThePeerCloses) {
    auto& settings = SVUserSettings::currentSettings();
    settings.setBoolValue("shouldInitializeGenericLumoskService", true);
    settings.setBoolValue("usePeerToPeerExternalDeviceConnections", true);
    auto services = SVDExternalDeviceNetworkServices::create(options());
    ASSERT_TRUE(services->genericNetworkService());
    EXPECT_FALSE(services->televisionNetworkService());
    services->start();
    auto generic = services->genericNetworkService();
    ASSERT_TRUE(pumpUntil([&] { return generic->netService() && generic->netService()->port() != 0; }));
    EXPECT_TRUE(generic->netService()->includesPeerToPeer());

    // A second responder-held name of the same type: ours was first, the newcomer is renamed.
    auto rival = platform::dnssd::NetService::create("local.", kSVExternalDeviceLumoskTypeGeneric, "Watch", 1,
                                                     responder_);
    rival->publish();
    ASSERT_TRUE(pumpUntil([&] { return rival->name() == "Watch (2)"; }));

    std::string error;
    auto peer = platform::streams::StreamPair::toHost("127.0.0.1", generic->netService()->port(), error);
    ASSERT_TRUE(peer) << error;
    peer.input->schedule(platform::runloop::RunLoop::main());
    peer.output->schedule(platform::runloop::RunLoop::main());
    peer.input->open();
    peer.output->open();
    ASSERT_TRUE(pumpUntil([&] { return services->connectionCount() == 1; }));
    peer.output->write("hello", 5);
    peer.input->close();
    peer.output->close();
    ASSERT_TRUE(pumpUntil([&] { return services->connectionCount() == 0; }));
    services->stop();
}

}  // namespace

// ---- through the daemon -------------------------------------------------------------------

namespace {

using sonivod_testing::DaemonTest;

// What a command printed on its standard output.
std::string run(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

class NetworkDaemonTest : public DaemonTest {};

TEST_F(NetworkDaemonTest, DigFindsTheGenericServiceAndThePeerIsHeldUntilItCloses) {
    if (run("command -v dig").empty())
        GTEST_SKIP() << "dig is not installed (scripts/install-deps adds dnsutils)";
    auto& settings = SVUserSettings::currentSettings();
    settings.setDeviceSupportsExternalRemoteControl(true);
    settings.setBoolValue("shouldInitializeGenericLumoskService", true);
    uint16_t port = zelko::testing::releasedLoopbackPort(SOCK_DGRAM);
    platform::prefs::setValue("Port", platform::Value(int64_t{port}),
                              platform::prefs::Domain("com.zelko.dnssd", platform::prefs::User::Any));
    startDaemon();

    const std::string dig = "dig +time=1 +tries=1 -p " + std::to_string(port) + " @127.0.0.1 ";
    std::string out;
    ASSERT_TRUE(pumpUntil([&] {
        out = run(dig + "_sonivo-remote._tcp.local PTR");
        return out.find("IN\tPTR\t") != std::string::npos;
    })) << out;
    // The PTR names the instance; its SRV, TXT and the host's A come along.
    EXPECT_NE(out.find("._sonivo-remote._tcp.local."), std::string::npos) << out;
    for (const char* key : {"UniqueIdentifier=", "Name=", "ModelName=", "SystemBuildVersion=",
                            "AllowPairing=YES", "BluetoothAddress=", "LocalReceiverPairingIdentity="})
        EXPECT_NE(out.find(std::string("\"") + key), std::string::npos) << key << "\n" << out;
    // The pairing identity is this device's own, so that a remote can verify against it.
    auto identityAt = out.find("\"LocalReceiverPairingIdentity=");
    ASSERT_NE(identityAt, std::string::npos) << out;
    EXPECT_EQ(out.find_first_of("\"", identityAt + 1) - identityAt - 1, std::strlen("LocalReceiverPairingIdentity=") + 36)
        << out;
    auto srvAt = out.find("IN\tSRV\t0 0 ");
    ASSERT_NE(srvAt, std::string::npos) << out;
    int servicePort = std::atoi(out.c_str() + srvAt + std::strlen("IN\tSRV\t0 0 "));
    ASSERT_GT(servicePort, 0);
    EXPECT_NE(out.find("IN\tA\t127.0.0.1"), std::string::npos) << out;
    // No tethrad here, so no address.
    EXPECT_NE(out.find("\"BluetoothAddress=\""), std::string::npos) << out;
    // The device identifier is made for the record when the root has none yet.
    EXPECT_EQ(out.find("\"UniqueIdentifier=\""), std::string::npos) << out;

    // A peer connects: the external-device server holds it as a remote, and removes it when
    // the peer closes.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(servicePort));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    close(fd);
    // A remote that never verified is one line, written when it goes.
    ASSERT_TRUE(pumpUntil([&] {
        std::string l = log();
        size_t at = l.find("[ExternalDeviceServer] <SVExternalClientConnection 127.0.0.1:");
        return at != std::string::npos && l.find("0 messages refused before verification", at) != std::string::npos;
    }));
}

}  // namespace
