#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "media/client/SVCryptoPairingSession.h"
#include "media/routing/SVDExternalDevicePairingHandler.h"
#include "media/routing/SVDPinPairingDialog.h"
#include "platform/pairing/Pairing.h"

class SVDExternalDeviceServerClientConnection;

// Media-remote errors that end a remote's connection because of pairing.
enum : int64_t {
    kSVDExternalDevicePairingErrorRemoved = 110,        // the pairing was removed
    kSVDExternalDevicePairingErrorUserCancelled = 111,  // the user cancelled the PIN dialog
    kSVDExternalDevicePairingErrorDialogClosed = 112,   // the dialog closed without a session
    kSVDExternalDevicePairingErrorNotAllowed = 114,     // this device does not allow pairing now
};

// Where a removed system pairing keeps the identifier of the remote it was made for.
inline constexpr const char* kSVSonivoTelevisionPairingExtendedInfoKey =
    "SVSonivoTelevisionPairingExtendedInfo";
inline constexpr const char* kSVSonivoTelevisionPairingExtendedInfoIdentifierKey = "Identifier";

// What the pairing part needs of the external-device server.
class SVDExternalDevicePairingHost {
  public:
    virtual ~SVDExternalDevicePairingHost() = default;
    // A copy of the registry of connected remotes.
    virtual std::vector<std::shared_ptr<SVDExternalDeviceServerClientConnection>> externalDeviceClients() = 0;
    // Ends a remote's connection with `error` (the forced disconnection).
    virtual void disconnectExternalDeviceClient(
        const std::shared_ptr<SVDExternalDeviceServerClientConnection>& client, int64_t error) = 0;
    // Wakes the display before a PIN is shown.
    virtual void wakeDevice(bool /*dismissScreenSaver*/) {}
    // A connection's exchange ended: established, or failed.
    virtual void externalDeviceClientPairingDidComplete(
        const std::shared_ptr<SVDExternalDeviceServerClientConnection>& /*client*/, bool /*established*/) {}
};

// The external-device server's pairing: a session per connection made from its crypto-pairing
// messages, the PIN dialog, connections whose pairing fails or is removed ended, and the
// local-client operations on pairings.
class SVDExternalDevicePairing : public SVDExternalDevicePairingHandler,
                                 public SVCryptoPairingSessionDelegate,
                                 public SVDPinPairingDialogDelegate,
                                 public std::enable_shared_from_this<SVDExternalDevicePairing> {
  public:
    // Dialog calls run on `dialogQueue` (the main queue in the daemon).
    SVDExternalDevicePairing(std::weak_ptr<SVDExternalDevicePairingHost> host,
                             std::shared_ptr<SVDPinPairingDialog> dialog,
                             std::shared_ptr<platform::queue::Queue> dialogQueue);
    ~SVDExternalDevicePairing() override;

    // Installs (and removes) the removed-peer handler on the platform pairing manager.
    void registerCallbacks();
    void unregisterCallbacks();

    // Message type 34 from a remote, on the streams thread.
    void handleCryptoPairingMessage(const SVProtocolMessage& message,
                                    const std::shared_ptr<SVDExternalDeviceServerClientConnection>& client);
    // The identifier a connection's pairing proved; none before it is established.
    std::optional<std::string> verifiedIdentifier(
        const std::shared_ptr<SVDExternalDeviceServerClientConnection>& client);
    // The removed-peer handler.
    void systemPairingRemoved(const platform::pairing::Peer& peer);

    // SVDExternalDevicePairingHandler: the server's hook. The exchange runs on the session's
    // queue, so a step always continues; its end reaches the host.
    Step handlePairingMessage(SVDExternalDeviceServerClientConnection& connection,
                              const SVProtocolMessage& message) override;
    void connectionEnded(SVDExternalDeviceServerClientConnection& connection) override;
    // The server ends the remote's connection (110) after it.
    bool removePairedDevice(const std::string& identifier) override;
    bool deletePairingIdentity() override;
    std::vector<SVPairedDevice> pairedDevices() override;

    // Forgets a connection that ended.
    void removeClient(const std::shared_ptr<SVDExternalDeviceServerClientConnection>& client);

    void pairingSessionDidPrepareExchangeData(SVCryptoPairingSession&, const std::string& data) override;
    void pairingSessionShowSetupCode(SVCryptoPairingSession&, const std::string& code) override;
    void pairingSessionDidCompleteExchange(SVCryptoPairingSession&,
                                           const std::optional<platform::Error>& error) override;
    void pinPairingDialogDidClose(SVDPinPairingDialog&,
                                  const std::shared_ptr<SVDExternalDeviceServerClientConnection>& client,
                                  bool userCancelled) override;

  private:
    std::optional<platform::Error> removePeer(const std::string& identifier);
    std::shared_ptr<SVDExternalDeviceServerClientConnection> clientForPairingSession(
        const SVCryptoPairingSession& s);
    std::shared_ptr<SVDExternalDeviceServerClientConnection> clientForIdentifier(
        const std::string& identifier);
    std::shared_ptr<SVCryptoPairingSession> sessionOf(
        const std::shared_ptr<SVDExternalDeviceServerClientConnection>& c);
    void sendPairing(const std::shared_ptr<SVDExternalDeviceServerClientConnection>& client,
                     const std::string& data, int32_t status);

    const std::weak_ptr<SVDExternalDevicePairingHost> host_;
    const std::shared_ptr<SVDPinPairingDialog> dialog_;
    const std::shared_ptr<platform::queue::Queue> dialogQueue_;
    std::mutex mutex_;
    std::map<std::weak_ptr<SVDExternalDeviceServerClientConnection>, std::shared_ptr<SVCryptoPairingSession>,
             std::owner_less<std::weak_ptr<SVDExternalDeviceServerClientConnection>>>
        sessions_;
    int removedPeerToken_ = 0;
};
