/*
 * Runs the initiator's side of pairing: start() opens a session to verify or set up,
 * handleMessage() feeds it the device's messages, and the session calls back with data to send,
 * the need for a PIN, or the outcome. The mutex guards the current session and its callbacks, and
 * is released before calling into the session, the connection or a callback. A call from a session
 * that has been replaced is recognised by its address and ignored. The connection is held weakly,
 * so nothing is sent once it is gone.
 */
#include "media/client/SVRemotePairingClient.h"

#include "media/client/SonivoProtocol.pb.h"

namespace {
SVProtocolMessage pairingMessage(const std::string& data, int32_t status, uint32_t state, bool retrying) {
    sonivo::protocol::CryptoPairing p;
    p.set_pairing_data(data);
    p.set_status(status);
    p.set_state(state);
    p.set_is_retrying(retrying);
    return SVProtocolMessage(kSVProtocolMessageTypeCryptoPairing, p);
}
}  // namespace

SVRemotePairingClient::SVRemotePairingClient(std::shared_ptr<SVExternalClientConnection> connection,
                                             SVPairedDevice device, SVPairingStore store)
    : connection_(std::move(connection)), device_(std::move(device)), store_(std::move(store)) {}

std::optional<std::string> SVRemotePairingClient::localIdentifier(const SVPairingStore& store) {
    auto identity = platform::pairing::copyLocalIdentity(true, nullptr, store.name);
    if (!identity) return std::nullopt;
    return identity->identifier;
}

void SVRemotePairingClient::start(bool setup, bool retrying, std::function<void()> needsPin,
                                  Completion done) {
    auto session = std::make_shared<SVCryptoPairingSession>(kSVCryptoPairingRoleInitiator, device_, store_);
    // weak_from_this() is empty unless a shared_ptr owns this object, so the client must be
    // created as one for the session to have a delegate.
    session->setDelegate(weak_from_this());
    const bool verify = !setup && session->isPaired();
    std::shared_ptr<SVCryptoPairingSession> old;
    {
        // Session, flags and callbacks change in one step, and before openInState(), because the
        // session's callbacks are checked against session_.
        std::lock_guard<std::mutex> lock(mutex_);
        old = std::move(session_);
        session_ = session;
        firstMessage_ = true;
        retrying_ = retrying;
        needsPin_ = std::move(needsPin);
        done_ = std::move(done);
    }
    if (old) old->setDelegate({});
    session->openInState(verify ? kSVCryptoPairingStateVerify : kSVCryptoPairingStateSetup);
}

void SVRemotePairingClient::setPin(const std::string& pin) {
    if (auto s = session()) s->setSetupCode(pin);
}

std::shared_ptr<SVCryptoPairingSession> SVRemotePairingClient::session() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return session_;
}

bool SVRemotePairingClient::handleMessage(const SVProtocolMessage& message) {
    if (message.type != kSVProtocolMessageTypeCryptoPairing) return false;
    sonivo::protocol::CryptoPairing p;
    auto s = session();
    // Still true without a session or with an undecodable payload: the message was of the pairing
    // type, so it is not offered as any other.
    if (!s || !p.ParseFromString(message.payload)) return true;
    // A nonzero status reports a failure, and any pairing data beside it is ignored.
    if (p.status())
        s->handlePairingFailureWithStatus(p.status());
    else
        s->handlePairingExchangeData(p.pairing_data(), nullptr);
    return true;
}

void SVRemotePairingClient::pairingSessionDidPrepareExchangeData(SVCryptoPairingSession& s,
                                                                 const std::string& data) {
    bool first, retrying;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (session_.get() != &s) return;
        // Read and cleared under one lock, so a single message per attempt carries the state and
        // the retry flag; later ones send 0 and false.
        first = firstMessage_;
        retrying = retrying_ && first;
        firstMessage_ = false;
    }
    if (auto c = connection_.lock()) c->sendMessage(pairingMessage(data, 0, first ? s.state() : 0, retrying));
}

void SVRemotePairingClient::pairingSessionNeedsSetupCode(SVCryptoPairingSession& s) {
    std::function<void()> ask;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (session_.get() != &s) return;
        // Copied so that it runs without the lock: it may call setPin() directly, which locks the
        // same mutex.
        ask = needsPin_;
    }
    if (ask) ask();
}

void SVRemotePairingClient::pairingSessionDidCompleteExchange(SVCryptoPairingSession& s,
                                                              const std::optional<platform::Error>& error) {
    Completion done;
    std::shared_ptr<SVCryptoPairingSession> session;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (session_.get() != &s) return;
        done = std::move(done_);
        session = session_;
    }
    auto c = connection_.lock();
    // The connection gets its session before the completion runs, so messages sent from the
    // completion find it already set.
    if (c && !error) c->setCryptoSession(session);
    // This side's own failure: the device hears why (a failure the device sent needs no answer).
    if (c && error && !error->userInfo().count(kSVCryptoPairingPeerReportedKey))
        c->sendMessage(pairingMessage("", int32_t(error->code()), 0, false));
    if (done) done(error);
}
