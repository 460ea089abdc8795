#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "media/client/SVCryptoPairingSession.h"
#include "media/client/SVExternalClientConnection.h"

// A remote's side of pairing with a device over its stream connection: it sends the session's
// crypto-pairing messages (the first one naming the state, and whether it starts over), feeds the
// device's to the session, tells the device when this side gives up, and seals the connection
// once the session is established.
class SVRemotePairingClient : public SVCryptoPairingSessionDelegate,
                              public std::enable_shared_from_this<SVRemotePairingClient> {
  public:
    using Completion = std::function<void(const std::optional<platform::Error>&)>;

    // `device` is what the remote knows of the device (its pairing identity from the TXT record
    // or its device info); `store` where this remote keeps its identity and peers.
    SVRemotePairingClient(std::shared_ptr<SVExternalClientConnection> connection, SVPairedDevice device,
                          SVPairingStore store);

    // This remote's pairing identifier, which its device info must carry as its identifier.
    static std::optional<std::string> localIdentifier(const SVPairingStore& store);

    // Verifies an existing pairing, or runs setup when the store holds none for the device (or
    // `setup` asks for it): the device then shows a PIN, and `needsPin` runs for setPin().
    // `done` runs once per attempt (on the session's queue).
    void start(bool setup, bool retrying, std::function<void()> needsPin, Completion done);
    void setPin(const std::string& pin);
    // Takes a crypto-pairing message from the device; false for any other message.
    bool handleMessage(const SVProtocolMessage& message);
    std::shared_ptr<SVCryptoPairingSession> session() const;

    void pairingSessionDidPrepareExchangeData(SVCryptoPairingSession&, const std::string& data) override;
    void pairingSessionNeedsSetupCode(SVCryptoPairingSession&) override;
    void pairingSessionDidCompleteExchange(SVCryptoPairingSession&,
                                           const std::optional<platform::Error>& error) override;

  private:
    const std::weak_ptr<SVExternalClientConnection> connection_;
    const SVPairedDevice device_;
    const SVPairingStore store_;
    mutable std::mutex mutex_;
    std::shared_ptr<SVCryptoPairingSession> session_;
    bool firstMessage_ = false;
    bool retrying_ = false;
    std::function<void()> needsPin_;
    Completion done_;
};
