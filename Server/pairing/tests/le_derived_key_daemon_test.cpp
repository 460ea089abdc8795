// A classic link key derived from an LE pairing in the running daemon: the run's peer, another
// maker's device, pairs over LE with cross-transport derivation on at both ends, so the daemon
// holds a derived key for it; on this wrist device that key is no pairing, so a client asking
// whether the peer is paired is told no, and the paired-device list leaves it out.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "Server/core/messaging/TavelArgs.h"
#include "Server/core/tests/LeClient.h"
#include "Server/core/tests/TestPrograms.h"
#include "Server/pairing/tests/TethradInRoot.h"

namespace {

class DerivedKeyInTethrad : public pairing_test::TethradInRoot {
  protected:
    void SetUp() override {
        TethradInRoot::SetUp();
        root.writeFile("/var/mobile/Library/Preferences/com.zelko.Harbolt.debug.plist",
                       "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>LE</key><dict>"
                       "<key>EnableCrossTransportKeyDeriv3rdParty</key><true/></dict></dict></plist>");
        // The LE app is the pairing agent; tethradctl asks about devices.
        tethrad_test::grantProgram(root, "tethrad_le_client", "com.example.app",
                                   {"com.zelko.Kavrix.programmaticPairing"});
        root.writeFile("/etc/tavel/entitlements.d/tethradctl.plist",
                       "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Executable</key><string>" TETHRADCTL_PATH
                       "</string><key>SigningIdentifier</key><string>com.zelko.tethradctl</string><key>Entitlements</key>"
                       "<dict><key>com.zelko.server.bluetooth.devices</key><true/><key>com.zelko.server.bluetooth.controller"
                       "</key><true/></dict></dict></plist>");
    }
    // tethradctl's answers to these lines.
    std::string tethradctl(const std::string& lines) {
        return shell("printf '" + lines + "' | ZELKO_ROOT='" + root.path() + "' '" TETHRADCTL_PATH "' - 2>&1");
    }
    std::string peerWords() const {
        const BD_ADDR& a = peerAddress;
        char words[32];
        std::snprintf(words, sizeof words, "0x%02X%02X%02X%02X,0x%02X%02X", a.addr[3], a.addr[2], a.addr[1],
                      a.addr[0], a.addr[5], a.addr[4]);
        return words;
    }
};

TEST_F(DerivedKeyInTethrad, APeerWithOnlyADerivedKeyIsNotPaired) {
    auto peer = startPeer();
    ASSERT_EQ(peer->readLine().rfind("peer: ", 0), 0u);
    ASSERT_EQ(peerctl("le derive on"), "0\n");
    auto daemon = start();
    ASSERT_TRUE(waitForLog("Enabling EnableCrossTransportKeyDeriv3rdParty")) << logText();

    // The app finds the peer by its advertised heart-rate service, connects and pairs as the
    // pairing agent.
    tethrad_test::LeClient app(root, "agent");
    app.checkIn();
    ASSERT_EQ(app.next(4).get(kRKMsgArgs)->getInt64("kRKMsgArgState"), 5);
    app.send(5, "{\"kRKMsgArgProgrammaticPairing\":1}");
    app.send(44, "{\"kRKMsgArgUUIDs\":[{\"$data\":\"GA0=\"}],\"kRKMsgArgOptions\":{}}");
    const tethrad_test::Object found = app.next(48);
    const tethrad_test::Object* foundArgs = found.get(kRKMsgArgs);
    const auto device = foundArgs ? foundArgs->getUuid("kRKMsgArgDeviceUUID") : std::nullopt;
    ASSERT_TRUE(device) << found.description();
    LeDeviceId id{};
    std::copy(device->bytes.begin(), device->bytes.end(), id.begin());
    const std::string uuid = "\"kRKMsgArgDeviceUUID\":" + tethrad_test::uuidJson(id);
    app.send(45);
    app.send(46, "{" + uuid + ",\"kRKMsgArgOptions\":{}}");
    const tethrad_test::Object connected = app.next(49);
    ASSERT_EQ(connected.get(kRKMsgArgs) ? connected.get(kRKMsgArgs)->getInt64(kRKMsgArgResult) : std::nullopt, 0)
        << connected.description();
    app.send(8, "{" + uuid + "}");
    // The peer has no display or keyboard: the agent is only asked to agree.
    const tethrad_test::Object prompt = app.next(13);
    const tethrad_test::Object* promptArgs = prompt.get(kRKMsgArgs);
    ASSERT_TRUE(promptArgs && promptArgs->getUInt64("kRKMsgArgPairingType") == 0u) << prompt.description();
    app.send(9, "{" + uuid + ",\"kRKMsgArgPairingType\":0,\"kRKMsgArgPairingAccept\":1}");
    const tethrad_test::Object paired = app.next(14);
    ASSERT_EQ(paired.get(kRKMsgArgs) ? paired.get(kRKMsgArgs)->getInt64(kRKMsgArgResult) : std::nullopt, 0)
        << paired.description();
    // The peer derived its key for the daemon's address, as the daemon did for the peer's.
    const std::string derived = peerctl("wait -t 30 'le derived '");
    ASSERT_NE(derived.find("le derived " + controller->address().toString()), std::string::npos) << derived;
    ASSERT_TRUE(waitForLog("Setting derived key for device")) << logText();

    // The device has its derived key but is paired neither on its own nor in the device's list.
    const std::string isPaired = tethradctl("BTDeviceFromAddress @session " + peerWords() +
                                            "\\nBTDeviceIsPaired @found\\n");
    EXPECT_NE(isPaired.find("BTDeviceIsPaired: 0 (success)\n  [0] word 0 "), std::string::npos) << isPaired;
    const std::string list = tethradctl("BTLocalDeviceGetPairedDevices @device 8\\n");
    EXPECT_NE(list.find("BTLocalDeviceGetPairedDevices: 0 (success)\n  [0] bytes 0 "), std::string::npos) << list;
    stop(daemon);
    peer->kill(SIGTERM);
    EXPECT_EQ(peer->wait(), 0);
}

}  // namespace
