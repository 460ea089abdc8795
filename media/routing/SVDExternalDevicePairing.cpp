#include "media/routing/SVDExternalDevicePairing.h"

#include "media/client/SonivoProtocol.pb.h"
#include "media/core/SVDLog.h"
#include "media/routing/SVDExternalDeviceServerClientConnection.h"
#include "platform/plist/PropertyList.h"

namespace {

std::string nameOf(const std::shared_ptr<SVDExternalDeviceServerClientConnection>& c) {
    auto info = c ? c->deviceInfo() : nullptr;
    return info && info->name ? *info->name : std::string();
}

std::string describe(const sonivo::protocol::CryptoPairing& p) {
    // What the message is, never its pairing data.
    return "<CryptoPairing " + std::to_string(p.pairing_data().size()) + " bytes status " +
           std::to_string(p.status()) + " state " + std::to_string(p.state()) +
           (p.is_retrying() ? " retrying" : "") + (p.is_using_system_pairing() ? " system" : "") + ">";
}

}  // namespace

SVDExternalDevicePairing::SVDExternalDevicePairing(std::weak_ptr<SVDExternalDevicePairingHost> host,
                                                   std::shared_ptr<SVDPinPairingDialog> dialog,
                                                   std::shared_ptr<platform::queue::Queue> dialogQueue)
    : host_(std::move(host)), dialog_(std::move(dialog)), dialogQueue_(std::move(dialogQueue)) {}

SVDExternalDevicePairing::~SVDExternalDevicePairing() {
    unregisterCallbacks();
}

void SVDExternalDevicePairing::registerCallbacks() {
    std::weak_ptr<SVDExternalDevicePairing> weak = weak_from_this();
    std::lock_guard<std::mutex> lock(mutex_);
    if (removedPeerToken_) return;
    removedPeerToken_ = SVPlatformSystemPairingSession::pairingManager().addRemovedPeerHandler(
        [weak](const platform::pairing::Peer& peer) {
            if (auto self = weak.lock()) self->systemPairingRemoved(peer);
        },
        platform::queue::Queue::global());
}

void SVDExternalDevicePairing::unregisterCallbacks() {
    int token;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        token = removedPeerToken_;
        removedPeerToken_ = 0;
    }
    if (token) SVPlatformSystemPairingSession::pairingManager().removeHandler(token);
}

std::shared_ptr<SVCryptoPairingSession> SVDExternalDevicePairing::sessionOf(
    const std::shared_ptr<SVDExternalDeviceServerClientConnection>& c) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = sessions_.find(c);
    return it == sessions_.end() ? nullptr : it->second;
}

std::optional<std::string> SVDExternalDevicePairing::verifiedIdentifier(
    const std::shared_ptr<SVDExternalDeviceServerClientConnection>& client) {
    auto s = sessionOf(client);
    return s ? s->peerIdentifier() : std::nullopt;
}

void SVDExternalDevicePairing::removeClient(
    const std::shared_ptr<SVDExternalDeviceServerClientConnection>& client) {
    std::shared_ptr<SVCryptoPairingSession> s;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = sessions_.find(client);
        if (it == sessions_.end()) return;
        s = std::move(it->second);
        sessions_.erase(it);
    }
    s->setDelegate({});
    s->close();
    auto dialog = dialog_;
    if (dialog) dialogQueue_->async([dialog, client] { dialog->closeForClient(client); });
}

void SVDExternalDevicePairing::handleCryptoPairingMessage(
    const SVProtocolMessage& message,
    const std::shared_ptr<SVDExternalDeviceServerClientConnection>& client) {
    sonivo::protocol::CryptoPairing p;
    if (!client || !message.decode(p)) return;
    auto session = sessionOf(client);
    if (!session || p.is_retrying()) {
        platform::log::logDefault(
            SVDLogGeneral(),
            "[ExternalDeviceServer] Creating new PairingSession for client %{public}s from message "
            "%{public}s",
            client->description().c_str(), describe(p).c_str());
        std::optional<SVPairedDevice> device;
        if (auto info = client->deviceInfo()) device = *info;
        std::shared_ptr<SVCryptoPairingSession> created =
            p.is_using_system_pairing()
                ? std::shared_ptr<SVCryptoPairingSession>(
                      std::make_shared<SVPlatformSystemPairingSession>(kSVCryptoPairingRoleAccessory, device))
                : std::make_shared<SVPlatformPairingSession>(kSVCryptoPairingRoleAccessory, device);
        created->setDelegate(weak_from_this());
        created->openInState(p.state() ? p.state() : kSVCryptoPairingStateVerify);
        if (created->state() == kSVCryptoPairingStateVerify && !created->isPaired() &&
            !p.is_using_system_pairing()) {
            created->close();
            created->openInState(kSVCryptoPairingStateSetup);
        }
        std::shared_ptr<SVCryptoPairingSession> old;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto& slot = sessions_[client];
            old = std::move(slot);
            slot = created;
        }
        if (old) {
            old->setDelegate({});
            old->close();
        }
        client->setCryptoSession(created);
        session = created;
    }
    if (p.status() != 0) {
        platform::log::logDefault(SVDLogGeneral(),
                                  "[ExternalDeviceServer] Handling pairing failure with OSStatus = %d",
                                  int(p.status()));
        session->handlePairingFailureWithStatus(p.status());
        return;
    }
    platform::log::logDefault(
        SVDLogGeneral(),
        "[ExternalDeviceServer] Processing %lld bytes of crypto pairing data from client %{public}s",
        static_cast<long long>(p.pairing_data().size()), nameOf(client).c_str());
    session->handlePairingExchangeData(p.pairing_data(), [](std::optional<platform::Error> error) {
        if (error)
            platform::log::logError(
                SVDLogGeneral(), "[ExternalDeviceServer] Error processing pairing exchange data. %{public}s",
                error->description().c_str());
    });
}

std::shared_ptr<SVDExternalDeviceServerClientConnection> SVDExternalDevicePairing::clientForPairingSession(
    const SVCryptoPairingSession& s) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [client, session] : sessions_)
        if (session.get() == &s) return client.lock();
    return nullptr;
}

std::shared_ptr<SVDExternalDeviceServerClientConnection> SVDExternalDevicePairing::clientForIdentifier(
    const std::string& identifier) {
    auto host = host_.lock();
    if (!host) return nullptr;
    // Only the identity a connection proved names it: device info is what the remote says.
    for (auto& c : host->externalDeviceClients())
        if (verifiedIdentifier(c) == identifier) return c;
    return nullptr;
}

void SVDExternalDevicePairing::sendPairing(
    const std::shared_ptr<SVDExternalDeviceServerClientConnection>& client, const std::string& data,
    int32_t status) {
    sonivo::protocol::CryptoPairing p;
    p.set_pairing_data(data);
    p.set_status(status);
    client->sendMessage(SVProtocolMessage(kSVProtocolMessageTypeCryptoPairing, p));
}

void SVDExternalDevicePairing::pairingSessionDidPrepareExchangeData(SVCryptoPairingSession& s,
                                                                    const std::string& data) {
    auto client = clientForPairingSession(s);
    if (!client) {
        platform::log::logError(
            SVDLogGeneral(),
            "[ExternalDeviceServer] ERROR: Unable to exchange pairing data. Unknown client for crypto "
            "pairing session: %{public}p",
            static_cast<const void*>(&s));
        return;
    }
    platform::log::logDefault(
        SVDLogGeneral(),
        "[ExternalDeviceServer] Exchanging %llu bytes of crypto pairing data with client \"%{public}s\"",
        static_cast<unsigned long long>(data.size()), nameOf(client).c_str());
    sendPairing(client, data, 0);
}

void SVDExternalDevicePairing::pairingSessionShowSetupCode(SVCryptoPairingSession& s,
                                                           const std::string& code) {
    auto client = clientForPairingSession(s);
    auto host = host_.lock();
    if (!SVPairedDeviceIsPairingAllowed(SVCreateCurrentDeviceInfo())) {
        if (client && host)
            host->disconnectExternalDeviceClient(client, kSVDExternalDevicePairingErrorNotAllowed);
        return;
    }
    // The code goes to the dialog only, never to the log.
    auto dialog = dialog_;
    dialogQueue_->async([dialog, client, host, code] {
        if (!client) return;
        if (host) host->wakeDevice(false);
        if (dialog) dialog->showWithPin(code, client);
    });
}

void SVDExternalDevicePairing::pairingSessionDidCompleteExchange(
    SVCryptoPairingSession& s, const std::optional<platform::Error>& error) {
    auto client = clientForPairingSession(s);
    if (error) {
        if (client) {
            platform::log::logDefault(SVDLogGeneral(),
                                      "[ExternalDeviceServer] Returning OSStatus code %d back to %{public}s",
                                      int(error->code()), client->description().c_str());
            // A failure the remote reported needs no answer.
            if (!error->userInfo().count(kSVCryptoPairingPeerReportedKey))
                sendPairing(client, "", int32_t(error->code()));
        } else {
            platform::log::logError(
                SVDLogGeneral(),
                "[ExternalDeviceServer] ERROR: Unable to send pairing failure message. Unknown client for "
                "crypto pairing session: %{public}p",
                static_cast<const void*>(&s));
        }
    } else {
        platform::log::logDefault(
            SVDLogGeneral(),
            "[ExternalDeviceServer] Successfully opened security session with peer %{public}s",
            nameOf(client).c_str());
    }
    if (!client) return;
    if (auto host = host_.lock()) host->externalDeviceClientPairingDidComplete(client, !error);
    auto dialog = dialog_;
    dialogQueue_->async([dialog, client] {
        if (dialog) dialog->closeForClient(client);
    });
}

namespace {
std::shared_ptr<SVDExternalDeviceServerClientConnection> sharedOf(SVDExternalDeviceServerClientConnection& c) {
    return std::static_pointer_cast<SVDExternalDeviceServerClientConnection>(c.shared_from_this());
}
}  // namespace

SVDExternalDevicePairingHandler::Step SVDExternalDevicePairing::handlePairingMessage(
    SVDExternalDeviceServerClientConnection& connection, const SVProtocolMessage& message) {
    handleCryptoPairingMessage(message, sharedOf(connection));
    return Step::Continue;
}

void SVDExternalDevicePairing::connectionEnded(SVDExternalDeviceServerClientConnection& connection) {
    removeClient(sharedOf(connection));
}

bool SVDExternalDevicePairing::removePairedDevice(const std::string& identifier) {
    return !removePeer(identifier);
}

std::vector<SVPairedDevice> SVDExternalDevicePairing::pairedDevices() {
    return SVPlatformPairingSession(kSVCryptoPairingRoleInitiator, std::nullopt).pairedDevices();
}

void SVDExternalDevicePairing::pinPairingDialogDidClose(
    SVDPinPairingDialog&, const std::shared_ptr<SVDExternalDeviceServerClientConnection>& client,
    bool userCancelled) {
    auto s = sessionOf(client);
    if (s && s->isValid()) return;
    if (auto host = host_.lock())
        host->disconnectExternalDeviceClient(client, userCancelled
                                                         ? kSVDExternalDevicePairingErrorUserCancelled
                                                         : kSVDExternalDevicePairingErrorDialogClosed);
}

std::optional<platform::Error> SVDExternalDevicePairing::removePeer(const std::string& identifier) {
    SVPairedDevice device;
    device.identifier = identifier;
    std::optional<platform::Error> result;
    platform::Error error;
    if (!SVPlatformPairingSession(kSVCryptoPairingRoleInitiator, device).removePeer(&error)) {
        platform::log::logError(SVDLogGeneral(),
                                "[ExternalDeviceServer] Error unpairing device: %{public}s error: %{public}s",
                                identifier.c_str(), error.description().c_str());
        result = error;
    }
    return result;
}

bool SVDExternalDevicePairing::deletePairingIdentity() {
    SVCryptoPairingSession session(kSVCryptoPairingRoleAccessory, std::nullopt);
    platform::Error error;
    if (!session.deleteIdentity(&error)) {
        platform::log::logError(SVDLogGeneral(),
                                "[ExternalDeviceServer] Error deleting pairing identity. %{public}s",
                                error.description().c_str());
        return false;
    }
    return true;
}

void SVDExternalDevicePairing::systemPairingRemoved(const platform::pairing::Peer& peer) {
    platform::log::logDefault(
        SVDLogGeneral(),
        "[ExternalDeviceServer] System pairing removed: %{public}s -- Attempting to disconnect...",
        peer.identifier.c_str());
    const platform::Value* extended = peer.info.get(kSVSonivoTelevisionPairingExtendedInfoKey);
    const std::string* identifier =
        extended && extended->isDictionary()
            ? extended->getString(kSVSonivoTelevisionPairingExtendedInfoIdentifierKey)
            : nullptr;
    if (!identifier) {
        platform::log::logDefault(
            SVDLogGeneral(),
            "[ExternalDeviceServer] No Quorrel pairing found coresponding to removed system pairing");
        return;
    }
    auto client = clientForIdentifier(*identifier);
    auto host = host_.lock();
    if (client && host)
        host->disconnectExternalDeviceClient(client, kSVDExternalDevicePairingErrorRemoved);
    else
        platform::log::logDefault(SVDLogGeneral(),
                                  "[ExternalDeviceServer] No active connection to disconnect");
}
