/*
 * Pairs two devices by messages passed through a delegate, then encrypts the traffic between them.
 * Setup takes six messages around an SRP proof of a displayed PIN and stores each side's long-term
 * key with the other; verify takes four and proves those stored keys over fresh X25519 keys.
 * Incoming data goes through a serial queue to process, and both exchanges end in establish, which
 * derives the keys for seal and open. A mutex guards the shared state, and a generation number
 * discards work queued for an earlier attempt. The smaller classes at the end manage stored peers
 * and log message sizes.
 */
#include "media/client/SVCryptoPairingSession.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "platform/log/Log.h"
#include "platform/pairing/Crypto.h"

namespace pp = platform::pairing;

namespace {

platform::log::Log* pairingLog() {
    static platform::log::Log* log = platform::log::create("com.zelko.sonivo", "Pairing");
    return log;
}

// Items of the pairing messages.
enum : uint8_t {
    kTLVState = 0,  // the message's number in its exchange, 1..6
    kTLVIdentifier = 1,
    kTLVSalt = 2,
    kTLVPublicKey = 3,
    kTLVProof = 4,
    kTLVEncryptedData = 5,
    kTLVSignature = 6,
};

constexpr const char* kSRPUser = "SonivoPairSetup";

// Gives a 12-byte GCM nonce: PS-Msg05 becomes four zero bytes followed by its eight characters.
// The nonce is fixed for each label, so one key may seal only one message per label. That holds
// because the keys come from a secret made anew for each attempt.
std::string nonceFor(const char* label) {  // 4 zero bytes and an 8-byte label
    std::string n(4, '\0');
    n += std::string(label).substr(0, 8);
    n.resize(12, '\0');
    return n;
}

platform::Error pairingError(int32_t code, const std::string& why) {
    return platform::Error::make(kSVCryptoPairingErrorDomain, code, why);
}

// OPENSSL_cleanse overwrites the bytes in a way the optimizer does not drop; clear() alone would
// only reset the length and leave them in memory.
void cleanse(std::string& s) {
    if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
    s.clear();
}

}  // namespace

// The state of one run of an exchange, replaced by openInState and released by close. Its fields
// are read and written under the session's mutex.
struct SVCryptoPairingSession::Attempt {
    uint8_t step = 0;  // the number of the last message handled or sent
    bool done = false;
    // On the initiator this stays null until a PIN is given, which is how setSetupCode and the
    // handling of message 4 tell whether there was one.
    std::unique_ptr<pp::SRP> srp;
    std::string salt, peerPublic;  // the initiator's, until the PIN comes
    std::string ephemeralPrivate, ephemeralPublic, peerEphemeral, shared;
    ~Attempt() {
        cleanse(ephemeralPrivate);
        cleanse(shared);
    }
};

SVCryptoPairingSession::SVCryptoPairingSession(int role, std::optional<SVPairedDevice> device,
                                               SVPairingStore store)
    : store_(std::move(store)),
      role_(role),
      device_(std::move(device)),
      queue_(platform::queue::Queue::createSerial("com.zelko.sonivo.SVCryptoPairingSession")) {}

SVCryptoPairingSession::~SVCryptoPairingSession() {
    cleanse(writeKey_);
    cleanse(readKey_);
}

void SVCryptoPairingSession::setDelegate(std::weak_ptr<SVCryptoPairingSessionDelegate> delegate) {
    std::lock_guard<std::mutex> lock(mutex_);
    delegate_ = std::move(delegate);
}

// Replaces the previous attempt and wipes its keys and counters. Only the initiator sends at once;
// the accessory waits for message 1. A state other than setup or verify returns false and changes
// nothing.
bool SVCryptoPairingSession::openInState(uint32_t state) {
    if (state != kSVCryptoPairingStateSetup && state != kSVCryptoPairingStateVerify) return false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Work queued earlier carries the old number and drops itself. If generation 1 is closed
        // (2) and reopened (3), a message queued under 1 cannot reach the new attempt.
        ++generation_;
        state_ = state;
        attempt_ = std::make_unique<Attempt>();
        valid_ = false;
        cleanse(writeKey_);
        cleanse(readKey_);
        writeCounter_ = readCounter_ = 0;
        peerIdentifier_.reset();
    }
    if (role_ == kSVCryptoPairingRoleInitiator) run([this] { startInitiator(); });
    return true;
}

uint32_t SVCryptoPairingSession::state() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
}

// Works in two stages: a started, unfinished attempt is first completed with a cancelled error,
// then state and keys are wiped. An attempt still at step 0 has sent or accepted no message and
// ends without a callback.
void SVCryptoPairingSession::close() {
    bool running = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        running = attempt_ && !attempt_->done && attempt_->step > 0;
    }
    if (running) {
        // Completes the attempt (the delegate hears of it) before it is forgotten.
        auto self = shared_from_this();
        auto cancel = [self] { self->finish(pairingError(kSVCryptoPairingErrorCancelled, "closed")); };
        // When a delegate callback on the session's queue calls close, a sync to that serial queue
        // would wait for the block that is already running, so the cancellation runs in place.
        if (platform::queue::Queue::current() == queue_)
            cancel();
        else
            queue_->sync(cancel);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t generation = ++generation_;
    state_ = kSVCryptoPairingStateNone;
    valid_ = false;
    cleanse(writeKey_);
    cleanse(readKey_);
    // The attempt's steps run on the session's queue and read the attempt there: it is freed there
    // too, after any step already running, unless the session was opened again meanwhile. Queued
    // steps see the new generation and do nothing.
    if (platform::queue::Queue::current() == queue_) {
        attempt_.reset();
        return;
    }
    // The release below is only queued, so a step in progress may still reach its later checks.
    // This flag makes setSetupCode and finish stop there.
    if (attempt_) attempt_->done = true;
    std::weak_ptr<SVCryptoPairingSession> weak = weak_from_this();
    queue_->async([weak, generation] {
        auto self = weak.lock();
        if (!self) return;
        std::lock_guard<std::mutex> l(self->mutex_);
        if (self->generation_ == generation) self->attempt_.reset();
    });
}

// A record whose system flag differs counts as not found, so system and ordinary sessions do not
// accept each other's peers.
std::optional<pp::Peer> SVCryptoPairingSession::findStoredPeer(const std::string& identifier) const {
    auto peer = pp::findPeer(identifier, store_.name);
    if (peer && peer->system != store_.system) return std::nullopt;
    return peer;
}

// Looks up the other side's identity: for an initiator that is the receiver's, for an accessory
// the remote's own. This tells only whether a record is stored; isValid tells whether session keys
// are in place.
bool SVCryptoPairingSession::isPaired() const {
    if (!device_) return false;
    const std::optional<std::string>& id =
        role_ == kSVCryptoPairingRoleInitiator ? device_->localReceiverPairingIdentity : device_->identifier;
    return id && !id->empty() && findStoredPeer(*id).has_value();
}

// Queues work for the attempt that is current at the time of the call. The strong reference keeps
// the session alive until the work has run, so callers may capture a bare this. The session must
// be owned by a shared_ptr, or shared_from_this throws. The attempt is checked once before the
// work, so work that releases the lock midway has to check again.
void SVCryptoPairingSession::run(std::function<void()> work) {
    uint64_t generation;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        generation = generation_;
    }
    auto self = shared_from_this();
    queue_->async([self, generation, work = std::move(work)] {
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            if (self->generation_ != generation || !self->attempt_ || self->attempt_->done) return;
        }
        work();
    });
}

// The delegate is called after the lock is released, because the mutex is not recursive and a
// callback that asks for state() would deadlock. Callers must not hold the lock here either.
void SVCryptoPairingSession::send(const std::string& data) {
    std::shared_ptr<SVCryptoPairingSessionDelegate> d;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        d = delegate_.lock();
    }
    if (d) d->pairingSessionDidPrepareExchangeData(*this, data);
}

// The one place that reports completion to the delegate; no error means success. done is tested
// and set under one lock, so the first caller wins and a cancel that arrives after success reports
// nothing. The SRP object is dropped here, so a step must take the session key from it beforehand.
void SVCryptoPairingSession::finish(std::optional<platform::Error> error) {
    std::shared_ptr<SVCryptoPairingSessionDelegate> d;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!attempt_ || attempt_->done) return;
        attempt_->done = true;
        attempt_->srp.reset();
        d = delegate_.lock();
    }
    if (error)
        platform::log::logDefault(pairingLog(), "Pairing attempt ended: %{public}s",
                                  error->localizedDescription().c_str());
    if (d) d->pairingSessionDidCompleteExchange(*this, error);
}

void SVCryptoPairingSession::fail(int32_t code, const char* why, bool) {
    finish(pairingError(code, why));
}

// The generation is read at the call, not when the block runs, so a message that arrived before a
// reopen is refused. Where run drops stale work silently, this still calls completion, with an
// error, so that the caller gets an answer.
void SVCryptoPairingSession::handlePairingExchangeData(
    std::string data, std::function<void(std::optional<platform::Error>)> completion) {
    uint64_t generation;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        generation = generation_;
    }
    auto self = shared_from_this();
    queue_->async([self, generation, data = std::move(data), completion = std::move(completion)] {
        std::optional<platform::Error> result;
        bool live = false;
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            live = self->generation_ == generation && self->attempt_ && !self->attempt_->done;
        }
        if (!live) {
            result = pairingError(kSVCryptoPairingErrorProtocol, "no pairing attempt is open");
        } else {
            platform::Error error;
            if (!self->process(data, error)) {
                result = error;
                // One failed step ends the whole attempt. The delegate hears of it before the
                // caller's completion does, and trying again takes a new openInState.
                self->finish(error);
            }
        }
        if (completion) completion(result);
    });
}

// The peer's status becomes the error code, with 0 mapped to the unknown error so that a failure
// does not carry a code that reads as success. The extra key marks the error as reported by the
// peer; pairingError does not add it.
void SVCryptoPairingSession::handlePairingFailureWithStatus(int32_t status) {
    run([this, status] {
        platform::Value::Dictionary info{
            {platform::Error::kLocalizedDescriptionKey, platform::Value("the peer ended the attempt")},
            {kSVCryptoPairingPeerReportedKey, platform::Value(true)}};
        finish(platform::Error(kSVCryptoPairingErrorDomain, status ? status : kSVCryptoPairingErrorUnknown,
                               info));
    });
}

// Continues the initiator's setup once the PIN is known. It acts only between messages 2 and 3: a
// code given earlier is ignored and not kept, and a second code after message 3 is ignored too.
void SVCryptoPairingSession::setSetupCode(std::string code) {
    auto self = shared_from_this();
    run([self, code = std::move(code)]() mutable {
        std::unique_ptr<pp::SRP> srp;
        std::string salt, peer;
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            if (self->role_ != kSVCryptoPairingRoleInitiator || !self->attempt_ || self->attempt_->done ||
                self->attempt_->step != 2 || self->attempt_->srp)
                return;
            // Copied out so that the costly SRP arithmetic runs without the lock, and callers of
            // state() or isValid() do not have to wait for it.
            salt = self->attempt_->salt;
            peer = self->attempt_->peerPublic;
        }
        srp = pp::SRP::client(pp::srpGroup3072(), kSRPUser, code, salt);
        cleanse(code);
        if (!srp->setPeerPublicValue(peer)) {
            self->fail(kSVCryptoPairingErrorProtocol, "the accessory's public value is unusable", true);
            return;
        }
        std::string message = pp::encodeTLV(
            {{kTLVState, "\x03"}, {kTLVPublicKey, srp->publicValue()}, {kTLVProof, srp->clientProof()}});
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            // The session may have been closed while the proof was computed.
            if (!self->attempt_ || self->attempt_->done) return;
            self->attempt_->srp = std::move(srp);
            self->attempt_->step = 3;
        }
        self->send(message);
    });
}

std::optional<pp::Identity> SVCryptoPairingSession::identity(platform::Error* error) const {
    return pp::copyLocalIdentity(true, error, store_.name);
}

// Starts from an existing record, so pairing again replaces the key but keeps what is not set
// here, such as the old name when the device has none.
bool SVCryptoPairingSession::storePeer(const std::string& identifier, const std::string& publicKey,
                                       platform::Error* error) {
    pp::Peer peer;
    if (auto existing = pp::findPeer(identifier, store_.name)) peer = *existing;
    peer.identifier = identifier;
    peer.publicKey = publicKey;
    peer.system = store_.system;
    if (device_ && device_->name) peer.name = *device_->name;
    return pp::savePeer(peer, error, store_.name);
}

// Sends message 1. For setup that is just its number; verify also makes this attempt's X25519 key
// pair and sends the public half. The message leaves after the lock is released, since send takes
// the lock too.
void SVCryptoPairingSession::startInitiator() {
    std::string message;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A close between the queued start and now leaves nothing to start.
        if (!attempt_ || attempt_->done) return;
        Attempt& a = *attempt_;
        if (state_ == kSVCryptoPairingStateSetup) {
            message = pp::encodeTLV({{kTLVState, "\x01"}});
        } else {
            a.ephemeralPrivate = pp::randomBytes(32);
            auto pub = pp::x25519PublicKey(a.ephemeralPrivate);
            if (!pub) return;
            a.ephemeralPublic = *pub;
            message = pp::encodeTLV({{kTLVState, "\x01"}, {kTLVPublicKey, a.ephemeralPublic}});
        }
        a.step = 1;
    }
    send(message);
}

// Runs on the queue once the attempt was found live. False makes the caller end the attempt with
// error; true means that this message was accepted, not that pairing is complete.
bool SVCryptoPairingSession::process(const std::string& data, platform::Error& error) {
    uint32_t state;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        state = state_;
    }
    return state == kSVCryptoPairingStateSetup ? setupStep(data, error) : verifyStep(data, error);
}

namespace {

// What a side signs in setup: a key derived from the SRP secret for its role, its identifier and
// its long-term public key.
std::string setupSignedData(const std::string& K, bool initiator, const std::string& id,
                            const std::string& ltpk) {
    // The strings differ by role, so a signature sent back to its maker does not verify as the
    // other side's. K ties the signature to this exchange, and the identifier and key covered here
    // are what the receiver stores.
    return pp::hkdfSha256(
               K, initiator ? "SonivoPairSetup-Initiator-Sign-Salt" : "SonivoPairSetup-Accessory-Sign-Salt",
               initiator ? "SonivoPairSetup-Initiator-Sign-Info" : "SonivoPairSetup-Accessory-Sign-Info",
               32) +
           id + ltpk;
}
std::string setupKey(const std::string& K) {
    return pp::hkdfSha256(K, "SonivoPairSetup-Encrypt-Salt", "SonivoPairSetup-Encrypt-Info", 32);
}
std::string verifyKey(const std::string& shared) {
    return pp::hkdfSha256(shared, "SonivoPairVerify-Encrypt-Salt", "SonivoPairVerify-Encrypt-Info", 32);
}

// The signed, encrypted identity item of setup messages 5 and 6 and verify messages 2 and 3.
std::optional<std::string> sealedIdentity(const std::string& key, const char* nonce, const pp::Identity& me,
                                          const std::string& signedData, bool withPublicKey) {
    // The signature travels inside the encryption, so an observer sees neither it nor the
    // identifier. Setup includes the public key because the receiver does not have it yet; verify
    // leaves it out and the receiver uses its stored copy.
    auto signature = pp::ed25519Sign(me.privateKey, signedData);
    if (!signature) return std::nullopt;
    pp::TLV inner{{kTLVIdentifier, me.identifier}, {kTLVSignature, *signature}};
    if (withPublicKey) inner[kTLVPublicKey] = me.publicKey;
    return pp::aes256GcmSeal(key, nonceFor(nonce), "", pp::encodeTLV(inner));
}

// Returns nothing if the item is missing, does not decrypt, or lacks a signature or a non-empty
// identifier. The public key is left to setupStep to check, since verify messages carry none.
// Opening proves only that the sender had the encryption key; callers must still verify the
// signature.
std::optional<pp::TLV> openedIdentity(const std::string& key, const char* nonce, const pp::TLV& outer) {
    auto it = outer.find(kTLVEncryptedData);
    if (it == outer.end()) return std::nullopt;
    auto plain = pp::aes256GcmOpen(key, nonceFor(nonce), "", it->second);
    if (!plain) return std::nullopt;
    auto inner = pp::decodeTLV(*plain);
    if (!inner || !inner->count(kTLVIdentifier) || !inner->count(kTLVSignature) ||
        inner->at(kTLVIdentifier).empty())
        return std::nullopt;
    return inner;
}

}  // namespace

// The accessory answers 1, 3 and 5 with 2, 4 and 6. The initiator pauses for the PIN after 2,
// answers 4 with 5 and finishes on 6. Messages 5 and 6 do not advance step on the side that
// receives them, because establish marks the attempt done.
bool SVCryptoPairingSession::setupStep(const std::string& data, platform::Error& error) {
    auto tlv = pp::decodeTLV(data);
    if (!tlv || !tlv->count(kTLVState) || tlv->at(kTLVState).size() != 1) {
        error = pairingError(kSVCryptoPairingErrorProtocol, "malformed pairing message");
        return false;
    }
    const uint8_t number = uint8_t(tlv->at(kTLVState)[0]);
    const bool accessory = role_ == kSVCryptoPairingRoleAccessory;
    uint8_t step;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        step = attempt_->step;
    }
    // Each side takes only the message that follows the last one of the exchange.
    if (number != step + 1 || (accessory ? number % 2 == 0 : number % 2 == 1)) {
        error = pairingError(kSVCryptoPairingErrorProtocol, "pairing message out of order");
        return false;
    }
    auto item = [&](uint8_t type) -> const std::string* {
        auto it = tlv->find(type);
        return it == tlv->end() ? nullptr : &it->second;
    };
    // Takes no lock, so it may be called while the mutex is held. The caller runs finish, which
    // does lock, only after this step has returned.
    auto bad = [&](int32_t code, const char* why) {
        error = pairingError(code, why);
        return false;
    };

    // One setup at a time and the pause after failed ones are the server's, before a session
    // sees the message.
    if (accessory && number == 1) {
        std::string salt = pp::randomBytes(16);
        std::string code = pp::generateSetupCode();
        std::string verifier = pp::SRP::verifier(pp::srpGroup3072(), kSRPUser, code, salt);
        auto srp = pp::SRP::server(pp::srpGroup3072(), kSRPUser, salt, verifier);
        cleanse(verifier);
        std::string message =
            pp::encodeTLV({{kTLVState, "\x02"}, {kTLVSalt, salt}, {kTLVPublicKey, srp->publicValue()}});
        std::shared_ptr<SVCryptoPairingSessionDelegate> d;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            attempt_->srp = std::move(srp);
            attempt_->step = 2;
            d = delegate_.lock();
        }
        send(message);
        if (d) d->pairingSessionShowSetupCode(*this, code);
        cleanse(code);
        return true;
    }
    if (!accessory && number == 2) {
        const std::string* salt = item(kTLVSalt);
        const std::string* B = item(kTLVPublicKey);
        if (!salt || !B || salt->size() != 16)
            return bad(kSVCryptoPairingErrorProtocol, "malformed setup message 2");
        std::shared_ptr<SVCryptoPairingSessionDelegate> d;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            attempt_->salt = *salt;
            attempt_->peerPublic = *B;
            attempt_->step = 2;
            d = delegate_.lock();
        }
        if (d) d->pairingSessionNeedsSetupCode(*this);
        return true;
    }
    if (accessory && number == 3) {
        const std::string* A = item(kTLVPublicKey);
        const std::string* proof = item(kTLVProof);
        std::string message;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            pp::SRP& srp = *attempt_->srp;
            if (!A || !proof || !srp.setPeerPublicValue(*A))
                return bad(kSVCryptoPairingErrorProtocol, "malformed setup message 3");
            const std::string expected = srp.clientProof();
            // Sizes are compared first because CRYPTO_memcmp reads expected.size() bytes from both
            // buffers. Its running time does not depend on where the bytes differ, so it does not
            // reveal how much of a proof was right. A mismatch ends the attempt and the next one
            // makes a new code, so a code allows one guess.
            if (proof->size() != expected.size() ||
                CRYPTO_memcmp(proof->data(), expected.data(), expected.size()) != 0)
                return bad(kSVCryptoPairingErrorAuthentication, "the setup code did not match");
            attempt_->step = 4;
            message = pp::encodeTLV({{kTLVState, "\x04"}, {kTLVProof, srp.serverProof()}});
        }
        send(message);
        return true;
    }
    if (!accessory && number == 4) {
        const std::string* proof = item(kTLVProof);
        std::string K;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!attempt_->srp) return bad(kSVCryptoPairingErrorProtocol, "setup message 4 before the code");
            const std::string expected = attempt_->srp->serverProof();
            if (!proof || proof->size() != expected.size() ||
                CRYPTO_memcmp(proof->data(), expected.data(), expected.size()) != 0)
                return bad(kSVCryptoPairingErrorAuthentication, "the accessory did not prove the setup code");
            K = attempt_->srp->sessionKey();
        }
        platform::Error storeError;
        auto me = identity(&storeError);
        if (!me) return bad(kSVCryptoPairingErrorStore, "no pairing identity");
        // The initiator sends its identity only now, after the accessory's proof has shown that it
        // holds the same PIN.
        auto sealed = sealedIdentity(setupKey(K), "PS-Msg05", *me,
                                     setupSignedData(K, true, me->identifier, me->publicKey), true);
        if (!sealed) return bad(kSVCryptoPairingErrorUnknown, "cannot seal the identity");
        {
            std::lock_guard<std::mutex> lock(mutex_);
            attempt_->step = 5;
        }
        send(pp::encodeTLV({{kTLVState, "\x05"}, {kTLVEncryptedData, *sealed}}));
        return true;
    }
    // Messages 5 (accessory) and 6 (initiator): the other side's identity.
    std::string K;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        K = attempt_->srp->sessionKey();
    }
    auto inner = openedIdentity(setupKey(K), accessory ? "PS-Msg05" : "PS-Msg06", *tlv);
    if (!inner || !inner->count(kTLVPublicKey))
        return bad(kSVCryptoPairingErrorAuthentication, "the identity did not open");
    const std::string& peerId = inner->at(kTLVIdentifier);
    const std::string& peerKey = inner->at(kTLVPublicKey);
    // accessory is passed as the initiator flag because the peer has the opposite role: an
    // accessory checks an initiator's signature. The key comes from the same message, so the
    // signature shows only that the peer holds its private half; what ties it to the PIN is K.
    if (!pp::ed25519Verify(peerKey, setupSignedData(K, accessory, peerId, peerKey), inner->at(kTLVSignature)))
        return bad(kSVCryptoPairingErrorAuthentication, "the identity's signature is wrong");
    // The identity proved is the one the device named: a remote cannot pair under another's name.
    if (device_) {
        const std::optional<std::string>& named =
            accessory ? device_->identifier : device_->localReceiverPairingIdentity;
        if (named && !named->empty() && *named != peerId)
            return bad(kSVCryptoPairingErrorAuthentication, "the identity is not the device's");
    }
    platform::Error storeError;
    // Storing the peer comes before establish and before the accessory's last message, so a side
    // that cannot save the peer fails the attempt instead of reporting a pairing it has no record
    // of.
    auto me = identity(&storeError);
    if (!me || !storePeer(peerId, peerKey, &storeError))
        return bad(kSVCryptoPairingErrorStore, "the peer cannot be stored");
    if (accessory) {
        auto sealed = sealedIdentity(setupKey(K), "PS-Msg06", *me,
                                     setupSignedData(K, false, me->identifier, me->publicKey), true);
        if (!sealed) return bad(kSVCryptoPairingErrorUnknown, "cannot seal the identity");
        // Keys first: the remote may send sealed messages as soon as it has the last message.
        establish(K, "SonivoPairSetup-Session", peerId);
        // establish has already finished the attempt and told the delegate. The message still goes
        // out because send needs only the delegate, not a live attempt.
        send(pp::encodeTLV({{kTLVState, "\x06"}, {kTLVEncryptedData, *sealed}}));
        return true;
    }
    establish(K, "SonivoPairSetup-Session", peerId);
    return true;
}

// Handles verify messages 1 to 4. Each side signs both ephemeral keys with its long-term key and
// the other checks that against the key stored at setup, so no PIN is needed and no peer record is
// written.
bool SVCryptoPairingSession::verifyStep(const std::string& data, platform::Error& error) {
    auto tlv = pp::decodeTLV(data);
    auto bad = [&](int32_t code, const char* why) {
        error = pairingError(code, why);
        return false;
    };
    if (!tlv || !tlv->count(kTLVState) || tlv->at(kTLVState).size() != 1)
        return bad(kSVCryptoPairingErrorProtocol, "malformed pairing message");
    const uint8_t number = uint8_t(tlv->at(kTLVState)[0]);
    const bool accessory = role_ == kSVCryptoPairingRoleAccessory;
    uint8_t step;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        step = attempt_->step;
    }
    if (number != step + 1 || number > 4 || (accessory ? number % 2 == 0 : number % 2 == 1))
        return bad(kSVCryptoPairingErrorProtocol, "pairing message out of order");
    platform::Error storeError;
    auto me = identity(&storeError);
    if (!me) return bad(kSVCryptoPairingErrorStore, "no pairing identity");

    if (accessory && number == 1) {
        auto it = tlv->find(kTLVPublicKey);
        if (it == tlv->end() || it->second.size() != 32)
            return bad(kSVCryptoPairingErrorProtocol, "malformed verify message 1");
        std::string priv = pp::randomBytes(32);
        auto pub = pp::x25519PublicKey(priv);
        auto shared = pub ? pp::x25519Shared(priv, it->second) : std::nullopt;
        if (!shared) return bad(kSVCryptoPairingErrorAuthentication, "unusable ephemeral key");
        // The signed text is the signer's ephemeral key, the signer's identifier, then the other
        // ephemeral key. The initiator rebuilds it as received key, peer identifier, own key.
        // Message 3 follows the same pattern with the sides swapped, so a change in order must be
        // made at both ends.
        auto sealed =
            sealedIdentity(verifyKey(*shared), "PV-Msg02", *me, *pub + me->identifier + it->second, false);
        if (!sealed) return bad(kSVCryptoPairingErrorUnknown, "cannot seal the identity");
        {
            std::lock_guard<std::mutex> lock(mutex_);
            attempt_->ephemeralPrivate = priv;
            attempt_->ephemeralPublic = *pub;
            attempt_->peerEphemeral = it->second;
            attempt_->shared = *shared;
            attempt_->step = 2;
        }
        cleanse(priv);
        send(pp::encodeTLV({{kTLVState, "\x02"}, {kTLVPublicKey, *pub}, {kTLVEncryptedData, *sealed}}));
        return true;
    }
    if (!accessory && number == 2) {
        auto it = tlv->find(kTLVPublicKey);
        if (it == tlv->end() || it->second.size() != 32)
            return bad(kSVCryptoPairingErrorProtocol, "malformed verify message 2");
        std::string priv, mine;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            priv = attempt_->ephemeralPrivate;
            mine = attempt_->ephemeralPublic;
        }
        auto shared = pp::x25519Shared(priv, it->second);
        cleanse(priv);
        if (!shared) return bad(kSVCryptoPairingErrorAuthentication, "unusable ephemeral key");
        auto inner = openedIdentity(verifyKey(*shared), "PV-Msg02", *tlv);
        if (!inner) return bad(kSVCryptoPairingErrorAuthentication, "the identity did not open");
        const std::string& peerId = inner->at(kTLVIdentifier);
        // Until the signature is verified the identifier is only a claim. It selects the stored
        // key to check against; no key is taken from the message.
        auto peer = findStoredPeer(peerId);
        if (!peer) return bad(kSVCryptoPairingErrorAuthentication, "not paired with this accessory");
        if (device_ && device_->localReceiverPairingIdentity &&
            !device_->localReceiverPairingIdentity->empty() &&
            *device_->localReceiverPairingIdentity != peerId)
            return bad(kSVCryptoPairingErrorAuthentication, "the identity is not the device's");
        if (!pp::ed25519Verify(peer->publicKey, it->second + peerId + mine, inner->at(kTLVSignature)))
            return bad(kSVCryptoPairingErrorAuthentication, "the accessory's signature is wrong");
        auto sealed =
            sealedIdentity(verifyKey(*shared), "PV-Msg03", *me, mine + me->identifier + it->second, false);
        if (!sealed) return bad(kSVCryptoPairingErrorUnknown, "cannot seal the identity");
        {
            std::lock_guard<std::mutex> lock(mutex_);
            attempt_->shared = *shared;
            attempt_->step = 3;
            peerIdentifier_ = peerId;  // kept for establish on message 4
        }
        send(pp::encodeTLV({{kTLVState, "\x03"}, {kTLVEncryptedData, *sealed}}));
        return true;
    }
    if (accessory && number == 3) {
        std::string shared, mine, theirs;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            shared = attempt_->shared;
            mine = attempt_->ephemeralPublic;
            theirs = attempt_->peerEphemeral;
        }
        auto inner = openedIdentity(verifyKey(shared), "PV-Msg03", *tlv);
        if (!inner) return bad(kSVCryptoPairingErrorAuthentication, "the identity did not open");
        const std::string& peerId = inner->at(kTLVIdentifier);
        if (device_ && device_->identifier && !device_->identifier->empty() && *device_->identifier != peerId)
            return bad(kSVCryptoPairingErrorAuthentication, "the identity is not the device's");
        auto peer = findStoredPeer(peerId);
        if (!peer) return bad(kSVCryptoPairingErrorAuthentication, "not paired with this device");
        if (!pp::ed25519Verify(peer->publicKey, theirs + peerId + mine, inner->at(kTLVSignature)))
            return bad(kSVCryptoPairingErrorAuthentication, "the remote's signature is wrong");
        // Keys first: the remote may send sealed messages as soon as it has the last message.
        establish(shared, "SonivoPairVerify-Session", peerId);
        cleanse(shared);
        send(pp::encodeTLV({{kTLVState, "\x04"}}));
        return true;
    }
    // Initiator, message 4: the accessory took our proof.
    std::string shared, peerId;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        shared = attempt_->shared;
        // Message 4 is accepted only at step 3, which was recorded together with the shared secret
        // and the peer's identifier.
        peerId = peerIdentifier_.value_or("");
    }
    establish(shared, "SonivoPairVerify-Session", peerId);
    cleanse(shared);
    return true;
}

// Derives one key per direction and assigns them by role, so the key the initiator writes with is
// the one the accessory reads with. Separate keys let both counters start at 0 without using a
// nonce twice under one key. The salt keeps setup and verify sessions apart.
void SVCryptoPairingSession::establish(const std::string& secret, const std::string& salt,
                                       const std::string& peerId) {
    std::string initiatorKey = pp::hkdfSha256(secret, salt, "SonivoSession-Initiator-Write", 32);
    std::string accessoryKey = pp::hkdfSha256(secret, salt, "SonivoSession-Accessory-Write", 32);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const bool accessory = role_ == kSVCryptoPairingRoleAccessory;
        writeKey_ = accessory ? accessoryKey : initiatorKey;
        readKey_ = accessory ? initiatorKey : accessoryKey;
        writeCounter_ = readCounter_ = 0;
        peerIdentifier_ = peerId;
        valid_ = writeKey_.size() == 32 && readKey_.size() == 32;
    }
    cleanse(initiatorKey);
    cleanse(accessoryKey);
    platform::log::logDefault(pairingLog(), "Pairing established with %{public}s", peerId.c_str());
    finish(std::nullopt);
}

// Hidden until the keys are valid, because verify fills the field at message 2, before the
// accessory has accepted the initiator's proof.
std::optional<std::string> SVCryptoPairingSession::peerIdentifier() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return valid_ ? peerIdentifier_ : std::nullopt;
}

bool SVCryptoPairingSession::deleteIdentity(platform::Error* error) {
    return pp::deleteLocalIdentity(error, store_.name);
}

bool SVCryptoPairingSession::isValid() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return valid_;
}

// The nonce comes from a count that both ends keep, so messages must be opened in the order they
// were sealed. The count moves only on success. Sealing stops at UINT64_MAX because a wrap to 0
// would repeat a nonce under the same key, which breaks GCM.
std::optional<std::string> SVCryptoPairingSession::seal(const std::string& plain) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!valid_ || writeCounter_ == UINT64_MAX) return std::nullopt;
    auto sealed = pp::aes256GcmSeal(writeKey_, pp::counterNonce(writeCounter_), "", plain);
    if (sealed) ++writeCounter_;
    return sealed;
}

// If the message sealed with count 5 is lost, the next one was sealed with 6 but is tried here
// with 5 and fails. One failure ends both directions, and only a new exchange makes the session
// valid again.
std::optional<std::string> SVCryptoPairingSession::open(const std::string& sealed) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!valid_ || readCounter_ == UINT64_MAX) return std::nullopt;
    auto plain = pp::aes256GcmOpen(readKey_, pp::counterNonce(readCounter_), "", sealed);
    if (!plain) {
        // A frame replayed, reordered, cut or forged: the stream can no longer be trusted.
        valid_ = false;
        cleanse(writeKey_);
        cleanse(readKey_);
        return std::nullopt;
    }
    ++readCounter_;
    return plain;
}

SVPlatformPairingSession::SVPlatformPairingSession(int role, std::optional<SVPairedDevice> device)
    : SVPlatformPairingSession(role, std::move(device), false) {}

// The system flag goes into store_, where it marks the peers this session saves and filters those
// that findStoredPeer and pairedDevices return.
SVPlatformPairingSession::SVPlatformPairingSession(int role, std::optional<SVPairedDevice> device,
                                                   bool system)
    : SVCryptoPairingSession(role, std::move(device), SVPairingStore{{}, system}) {}

// A store that cannot be read gives an empty list, the same as one without peers. A peer with an
// empty name leaves the device's name unset.
std::vector<SVPairedDevice> SVPlatformPairingSession::pairedDevices() const {
    std::vector<SVPairedDevice> out;
    for (const auto& peer : pp::copyPeers(nullptr, store_.name).value_or(std::vector<pp::Peer>{})) {
        if (peer.system != store_.system) continue;
        SVPairedDevice d;
        d.identifier = peer.identifier;
        if (!peer.name.empty()) d.name = peer.name;
        out.push_back(std::move(d));
    }
    return out;
}

bool SVPlatformPairingSession::removePeer(platform::Error* error) {
    if (!device() || !device()->identifier || device()->identifier->empty()) {
        if (error) *error = pairingError(kSVCryptoPairingErrorProtocol, "no device to remove");
        return false;
    }
    return pp::PairingManager::instance().removePeer(*device()->identifier, error);
}

SVPlatformSystemPairingSession::SVPlatformSystemPairingSession(int role, std::optional<SVPairedDevice> device)
    : SVPlatformPairingSession(role, std::move(device), true) {}

platform::pairing::PairingManager& SVPlatformSystemPairingSession::pairingManager() {
    return pp::PairingManager::instance();
}

SVExternalDevicePairingSession::SVExternalDevicePairingSession(SVPairedDevice device)
    : device_(std::move(device)) {}

// Records whether the device has a non-empty identifier. updatePeer depends on this when it
// dereferences the identifier, so open must come first; otherwise updatePeer fails with a protocol
// error.
bool SVExternalDevicePairingSession::open() {
    open_ = device_.identifier && !device_.identifier->empty();
    return open_;
}

bool SVExternalDevicePairingSession::updatePeer(platform::Error* error) {
    if (!open_) {
        if (error) *error = pairingError(kSVCryptoPairingErrorProtocol, "the session is not open");
        return false;
    }
    auto peer = pp::findPeer(*device_.identifier);
    if (!peer) {
        if (error) *error = platform::Error::make(pp::kErrorDomain, pp::kErrorNotFound, "no such peer");
        return false;
    }
    // Only the name changes. The record was read first so that the key and the other fields are
    // written back as they were.
    if (device_.name) peer->name = *device_.name;
    return pp::savePeer(*peer, error);
}

SVProtocolMessageLogger& SVProtocolMessageLogger::sharedLogger() {
    // Allocated once and not destroyed, so code that still logs while the process exits finds a
    // live object.
    static SVProtocolMessageLogger* logger = new SVProtocolMessageLogger();
    return *logger;
}

bool SVProtocolMessageLogger::shouldLog() const {
    return shouldLog_.load();
}
void SVProtocolMessageLogger::setShouldLog(bool on) {
    shouldLog_.store(on);
}

// The arrow shows the direction, and sealed or clear shows whether encryptionType is set: a sealed
// outgoing message of 120 bytes starts with -> and ends with sealed 120 bytes.
void SVProtocolMessageLogger::logMessage(const SVProtocolMessage& message, bool outgoing,
                                         const std::string& peer) {
    if (!shouldLog()) return;
    // Payloads carry pairing data and user input: only their size is logged.
    platform::log::logDefault(
        pairingLog(),
        "[ProtocolMessage] %{public}s %{public}s type %u id \"%{public}s\" %{public}s %zu bytes",
        outgoing ? "->" : "<-", peer.c_str(), unsigned(message.type), message.identifier.c_str(),
        message.encryptionType ? "sealed" : "clear", message.payload.size());
}
