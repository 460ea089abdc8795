#include "media/core/SVDTransactionServer.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <set>

#include "media/client/SVDefines.h"
#include "media/client/SVUserSettings.h"
#include "media/core/SVDLog.h"
#include "media/core/SVDSonivoServer.h"
#include "media/core/SVDTaskAssertion.h"
#include "media/core/SVDTavel.h"
#include "platform/objects/UUID.h"

using platform::tavel::Object;

namespace {

std::string pointer(const void* p) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%p", p);
    return buf;
}

std::shared_ptr<platform::queue::Queue> globalQueue() {
    return platform::queue::Queue::global();
}

}  // namespace

// ---- SVTransaction -------------------------------------------------------------------------

std::shared_ptr<SVTransaction> SVTransaction::initWithName(
    uint64_t name, const Object& message, const std::shared_ptr<SVDTransactionServer>& delegate,
    const std::shared_ptr<SVDSonivoClient>& sender) {
    std::shared_ptr<SVTransaction> t(
        new SVTransaction(name, SVPlayerPathCreateFromMessage(message).value_or(SVPlayerPath{})));
    t->delegate_ = delegate;
    t->sender_ = sender;
    t->connection_ = message.remoteConnection();
    if (t->connection_) {
        t->taskAssertion_ =
            SVDTaskAssertion::initWithType(kSVDTaskAssertionTypeTransaction, t->connection_->pid());
        t->taskAssertion_->invalidateOnDate(platform::Date{platform::Date::now().secondsSinceReference + 30});
    }
    platform::log::logDebug(SVDLogGeneral(), "[SVDTransaction] New Transaction: %s %s for playerPath %s",
                            pointer(t.get()).c_str(), SVTransactionNameDescription(name),
                            t->playerPath_.description().c_str());
    return t;
}

void SVTransaction::start(const Object& message) {
    auto self = shared_from_this();
    globalQueue()->async([self, message] { self->query(message); });
}

std::shared_ptr<SVTransaction> SVTransaction::initWithName(uint64_t name, SVPlayerPath playerPath) {
    std::shared_ptr<SVTransaction> t(new SVTransaction(name, std::move(playerPath)));
    platform::log::logDebug(SVDLogGeneral(), "[SVDTransaction] New Transaction: %s %s for playerPath %s",
                            pointer(t.get()).c_str(), SVTransactionNameDescription(name),
                            t->playerPath_.description().c_str());
    return t;
}

SVTransaction::~SVTransaction() {
    platform::log::logDebug(SVDLogGeneral(), "[SVDTransaction] Dealloc Transaction: %s %s for playerPath %s",
                            pointer(this).c_str(), SVTransactionNameDescription(name_),
                            playerPath_.description().c_str());
    if (taskAssertion_) taskAssertion_->invalidate();
}

std::string SVTransaction::describe() const {
    return pointer(this) + " " + SVTransactionNameDescription(name_);
}

double SVTransaction::outOfMemoryWaitDuration() {
    static const double wait = SVUserSettings::currentSettings().transactionWaitDurationOnOutOfMemory();
    return wait;
}

void SVTransaction::query(const Object& message) {
    if (message.getBool(kSVTavelTransactionEndedKey) == true) {
        platform::log::logDebug(SVDLogGeneral(), "[SVDTransaction] %s received end signal received",
                                describe().c_str());
        transactionEnded();
        return;
    }
    auto delegate = delegate_.lock();
    if (!delegate) return;
    uint32_t grant = delegate->transactionRequestingMemorySize(*this);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (ended_) {
            // Cancelled meanwhile: the grant goes straight back.
            delegate->adjustMemory(-static_cast<int32_t>(grant));
            return;
        }
        bytesInUse_ = grant;
    }
    auto self = shared_from_this();
    if (grant == 0) {
        double wait = outOfMemoryWaitDuration();
        platform::log::logDefault(SVDLogGeneral(), "%s No memory available, waiting %lf and requesting again",
                                  pointer(this).c_str(), wait);
        globalQueue()->after(
            std::chrono::duration_cast<platform::queue::Duration>(std::chrono::duration<double>(wait)),
            [self, message] {
                platform::log::logDefault(SVDLogGeneral(), "%s Checking for available memory",
                                          pointer(self.get()).c_str());
                self->query(message);
            });
        return;
    }
    if (!connection_) {
        platform::log::logError(SVDLogGeneral(), "[SVDTransaction] %s could not extract connection to query",
                                describe().c_str());
        transactionEnded();
        return;
    }
    // Replies here cannot themselves wait for an answer, so each query is a request of its own
    // on the client's connection, answered by the client's reply.
    Object q = Object::dictionary();
    q.set(kSVTavelMessageIDKey, Object::uint64(kSVTavelTransactionMessage));
    q.set(kSVTavelTransactionNameKey, Object::uint64(name_));
    q.set(kSVTavelTransactionDataRequestedSizeKey, Object::uint64(grant));
    SVPlayerPathAddToMessage(q, playerPath_);
    platform::log::logDebug(SVDLogGeneral(), "[SVDTransaction] %s querying for %ld bytes", describe().c_str(),
                            (long)grant);
    connection_->sendWithReply(q, globalQueue(),
                               [self](const Object& answer) { self->processMessage(answer); });
}

void SVTransaction::processMessage(const Object& answer) {
    if (SVDTavelIsConnectionError(answer) || answer.isError()) {
        platform::log::logError(SVDLogGeneral(),
                                "[SVDTransaction] %s %s received interrupted/invalid connection",
                                pointer(this).c_str(), SVTransactionNameDescription(name_));
        transactionEnded();
        return;
    }
    uint32_t grant;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        grant = bytesInUse_;
        bytesInUse_ = 0;
    }
    const auto* data = answer.getData(kSVTavelTransactionDataKey);
    std::vector<SVTransactionPacket> packets;
    if (data)
        if (auto decoded = SVTransactionPacketsFromExternalRepresentation(*data))
            packets = std::move(*decoded);
    size_t length = data ? data->size() : 0;
    // Counted against what was granted: a client that sends more is capped rather than
    // charged, and the size it claims to have been asked for is not taken on trust.
    uint32_t received = static_cast<uint32_t>(std::min<size_t>(length, grant));
    if (length > grant)
        platform::log::logError(SVDLogGeneral(),
                                "[SVDTransaction] %s answered %zu bytes of %u granted; capped",
                                describe().c_str(), length, grant);
    platform::log::logDebug(SVDLogGeneral(), "[SVDTransaction] %s received bytes %ld", describe().c_str(),
                            (long)received);
    auto delegate = delegate_.lock();
    if (!delegate) return;
    auto self = shared_from_this();
    delegate->transactionDidReceivePackets(self, packets, received, grant, globalQueue(),
                                           [self, answer] { self->query(answer); });
}

void SVTransaction::transactionEnded() {
    uint32_t remaining;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (ended_) return;
        ended_ = true;
        remaining = std::exchange(bytesInUse_, 0);
    }
    platform::log::logDebug(SVDLogGeneral(), "[SVDTransaction] %s ending with %ld bytes remaining",
                            describe().c_str(), (long)remaining);
    if (auto delegate = delegate_.lock()) delegate->transactionDidEnd(shared_from_this(), remaining);
}

void SVTransaction::cancel() {
    platform::log::logError(SVDLogGeneral(), "[SVDTransaction] Canceling %s transaction for playerPath %s",
                            SVTransactionNameDescription(name_), playerPath_.description().c_str());
    transactionEnded();
}

void SVTransaction::send(const std::vector<SVTransactionPacket>& packets,
                         const std::shared_ptr<SVDSonivoClient>& client,
                         std::function<void(uint64_t)> completion) {
    if (packets.empty()) {
        if (completion) completion(kSVErrorCodeNoError);
        return;
    }
    Object m = Object::dictionary();
    m.set(kSVTavelMessageIDKey, Object::uint64(kSVTavelTransactionDataMessage));
    m.set(kSVTavelTransactionDataKey, Object::data(SVTransactionPacketsExternalRepresentation(packets)));
    SVPlayerPathAddToMessage(m, playerPath_);
    m.set(kSVTavelTransactionNameKey, Object::uint64(name_));
    client->connection()->sendMessageWithReply(m, globalQueue(), [completion](const Object& reply) {
        if (completion)
            completion(SVDTavelIsConnectionError(reply) ? kSVErrorCodeNoClientConnection
                                                        : kSVErrorCodeNoError);
    });
}

// ---- SVDTransactionServer ------------------------------------------------------------------

SVDTransactionServer::SVDTransactionServer()
    : queue_(platform::queue::Queue::createSerial("com.zelko.Sonivo.transactionServer")),
      allowedMemory_(static_cast<int32_t>(
          std::clamp<int64_t>(SVUserSettings::currentSettings().maxTransactionMemorySize(), 0, INT32_MAX))),
      transactionWaitDuration_(SVUserSettings::currentSettings().transactionWaitDurationOnTavelSend()) {}

uint32_t SVDTransactionServer::chunkSize(uint64_t name) {
    switch (name) {
        case kSVTransactionNameArtwork:
        case kSVTransactionNameLyrics:
        case kSVTransactionNameLanguageOptions:
        case kSVTransactionNameInfo:
        case kSVTransactionNameMetadata:
            return 10000;
        case kSVTransactionNameContentItems:
            return 100000;
        case kSVTransactionNamePlaybackQueueRequests:
            return 500000;
        default:
            return 0;
    }
}

void SVDTransactionServer::handleTavelMessage(const Object& message,
                                              const std::shared_ptr<SVDSonivoClient>& client) {
    uint64_t name = message.getUInt64(kSVTavelTransactionNameKey).value_or(0);
    if (name > kSVTransactionNamePlaybackQueueRequests) {
        platform::log::logDefault(SVDLogGeneral(), "[SVTransactionServer] Unhandled transaction name: %llu",
                                  (unsigned long long)name);
        return;
    }
    if (chunkSize(name) == 0) {
        // These names carry no data; granting them nothing would have them ask forever.
        platform::log::logError(SVDLogGeneral(), "[SVTransactionServer] Rejecting transaction name %llu (%s)",
                                (unsigned long long)name, SVTransactionNameDescription(name));
        if (message.expectsReply()) SVDTavelSendReplyWithErrorCode(message, kSVErrorCodeInvalidArgument);
        return;
    }
    // Listed and knowing its sender before the first chunk can arrive: the chunks fill the
    // sender's own copy, and an early end must find it in the list to remove it.
    auto transaction = SVTransaction::initWithName(name, message, shared_from_this(), client);
    queue_->sync([&] { transactions_.push_back(transaction); });
    transaction->start(message);
}

uint32_t SVDTransactionServer::transactionRequestingMemorySize(const SVTransaction& transaction) {
    uint32_t grant = 0;
    queue_->sync([&] {
        int32_t available = std::max<int32_t>(0, allowedMemory_ - usedMemory_);
        grant = std::min<uint32_t>(chunkSize(transaction.name()), static_cast<uint32_t>(available));
        adjustMemory(static_cast<int32_t>(grant));
    });
    return grant;
}

void SVDTransactionServer::transactionDidReceivePackets(const std::shared_ptr<SVTransaction>& transaction,
                                                        const std::vector<SVTransactionPacket>& packets,
                                                        uint32_t received, uint32_t requested,
                                                        std::shared_ptr<platform::queue::Queue> queue,
                                                        std::function<void()> completion) {
    adjustMemory(static_cast<int32_t>(received) - static_cast<int32_t>(requested));
    auto group = platform::queue::Group::create();
    uint64_t name = transaction->name();
    if (name >= kSVTransactionNameArtwork && name <= kSVTransactionNameContentItems) {
        handleContentItemTransaction(transaction, packets, group);
        // Artwork and whole items also go into the daemon's own copy of the sender's queue.
        if (name == kSVTransactionNameArtwork || name == kSVTransactionNameContentItems)
            if (auto sender = transaction->sender())
                SVDSonivoServer::server()->nowPlayingServer()->handleContentItemTransaction(
                    transaction->playerPath(), name, packets, sender);
    }
    else if (name == kSVTransactionNamePlaybackQueueRequests)
        handlePlaybackQueueRequestTransaction(transaction, packets, group);
    else
        platform::log::logDefault(SVDLogGeneral(),
                                  "[SVTransactionServer] Unhandled Transaction delegate callback");
    if ((name >= kSVTransactionNameArtwork && name <= kSVTransactionNameContentItems) ||
        name == kSVTransactionNamePlaybackQueueRequests)
        runTransactionCallback(transaction, packets, group);
    auto self = shared_from_this();
    group->notify(queue, [self, received, completion] {
        self->adjustMemory(-static_cast<int32_t>(received));
        if (completion) completion();
    });
}

void SVDTransactionServer::setTransactionCallback(TransactionCallback callback, uint64_t name) {
    queue_->sync([&] {
        if (callback)
            callbacks_[name] = std::move(callback);
        else
            callbacks_.erase(name);
    });
}

void SVDTransactionServer::runTransactionCallback(const std::shared_ptr<SVTransaction>& transaction,
                                                  const std::vector<SVTransactionPacket>& packets,
                                                  const std::shared_ptr<platform::queue::Group>& group) {
    const SVPlayerPath& path = transaction->playerPath();
    if (!path.origin || !path.origin->isLocal()) return;
    TransactionCallback callback;
    queue_->sync([&] {
        auto it = callbacks_.find(transaction->name());
        if (it != callbacks_.end()) callback = it->second;
    });
    if (!callback) return;
    if (group) group->enter();
    // Exactly once, whatever the callback does with it.
    auto done = std::make_shared<std::atomic<bool>>(false);
    callback(transaction, packets, path, [group, done] {
        if (!done->exchange(true) && group) group->leave();
    });
}

void SVDTransactionServer::transactionDidEnd(const std::shared_ptr<SVTransaction>& transaction,
                                             uint32_t bytesRemaining) {
    auto keep = transaction;
    adjustMemory(-static_cast<int32_t>(bytesRemaining));
    queue_->sync([&] {
        transactions_.erase(std::remove(transactions_.begin(), transactions_.end(), keep),
                            transactions_.end());
    });
}

void SVDTransactionServer::adjustMemory(int32_t delta) {
    if (delta == 0) return;
    queue_->sync([&] {
        platform::log::logDebug(SVDLogGeneral(), "[SVTransactionServer] Memory Usage: %ld + %ld -> %ld",
                                (long)usedMemory_, (long)delta, (long)(usedMemory_ + delta));
        usedMemory_ += delta;
    });
}

int32_t SVDTransactionServer::usedMemory() const {
    int32_t used = 0;
    queue_->sync([&] { used = usedMemory_; });
    return used;
}

std::vector<std::shared_ptr<SVTransaction>> SVDTransactionServer::transactions() const {
    std::vector<std::shared_ptr<SVTransaction>> list;
    queue_->sync([&] { list = transactions_; });
    return list;
}

namespace {

std::string keysOf(const std::vector<SVTransactionPacket>& packets) {
    std::string keys;
    for (const auto& p : packets) keys += (keys.empty() ? "" : ", ") + p.identifier;
    return "(" + keys + ")";
}

std::string keysOf(const SVDContentItemRequestIDs& map) {
    std::string keys;
    for (const auto& [identifier, request] : map) keys += (keys.empty() ? "" : ", ") + identifier;
    return "(" + keys + ")";
}

}  // namespace

SVDContentItemRequestIDs SVDContentItemRequestIDsFromPackets(
    const std::vector<SVTransactionPacket>& packets) {
    SVDContentItemRequestIDs map;
    for (const auto& packet : packets) {
        std::optional<std::string> requestID;
        if (packet.userData) {
            if (auto info = SVUserInfoDecode(*packet.userData)) {
                if (const std::string* id = info->getString(kSVPlaybackQueueRequestIDUserInfoKey))
                    requestID = *id;
            }
        }
        map.emplace(packet.identifier, std::move(requestID));
    }
    return map;
}

void SVDTransactionServer::handleContentItemTransaction(
    const std::shared_ptr<SVTransaction>& transaction, const std::vector<SVTransactionPacket>& packets,
    const std::shared_ptr<platform::queue::Group>& group) {
    SVDContentItemRequestIDs map = SVDContentItemRequestIDsFromPackets(packets);
    platform::log::logDebug(SVDLogGeneral(), "[SVTransactionServer] %s received keys %s",
                            SVTransactionNameDescription(transaction->name()), keysOf(map).c_str());
    for (const auto& client : SVDSonivoServer::server()->allClients()) {
        auto subscribed = client->playbackQueueRequests().subscribedContentItemsIdentifiers(
            transaction->playerPath(), transaction->name(), map);
        if (subscribed.empty()) continue;
        std::vector<SVTransactionPacket> matching;
        std::set<std::string> taken;
        for (const auto& packet : packets)
            if (subscribed.count(packet.identifier) && taken.insert(packet.identifier).second)
                matching.push_back(packet);
        platform::log::logDebug(SVDLogGeneral(),
                                "[SVTransactionServer] %s sending client %s subscribed packets %s",
                                SVTransactionNameDescription(transaction->name()),
                                client->description().c_str(), keysOf(matching).c_str());
        if (group) group->enter();
        transaction->send(matching, client, [group](uint64_t) {
            if (group) group->leave();
        });
    }
}

void SVDTransactionServer::handlePlaybackQueueRequestTransaction(
    const std::shared_ptr<SVTransaction>& transaction, const std::vector<SVTransactionPacket>& packets,
    const std::shared_ptr<platform::queue::Group>& group) {
    platform::log::logDebug(SVDLogGeneral(), "[SVTransactionServer] %s received keys %s",
                            SVTransactionNameDescription(transaction->name()), keysOf(packets).c_str());
    for (const auto& client : SVDSonivoServer::server()->allClients()) {
        std::vector<SVTransactionPacket> matching;
        for (const auto& packet : packets)
            if (client->playbackQueueRequests().hasRequestIdentifier(transaction->playerPath(),
                                                                     packet.identifier))
                matching.push_back(packet);
        if (matching.empty()) continue;
        std::string tag = platform::UUID::random().string();
        platform::log::logDebug(SVDLogGeneral(),
                                "[SVTransactionServer] %s %s sending client %s subscribed packets %s",
                                tag.c_str(), SVTransactionNameDescription(transaction->name()),
                                client->description().c_str(), keysOf(matching).c_str());
        if (group) group->enter();
        std::weak_ptr<SVTransaction> weak = transaction;
        transaction->send(matching, client, [group, tag, weak](uint64_t error) {
            platform::log::logDebug(SVDLogGeneral(), "[SVTransactionServer] %s received ack", tag.c_str());
            if (group) group->leave();
            if (error != kSVErrorCodeNoError)
                if (auto t = weak.lock()) t->cancel();
        });
        return;  // one answer goes to one client
    }
}

void SVDTransactionServer::sendContentItemTransactionWithPlaybackQueue(
    const std::optional<SVPlaybackQueue>& playbackQueue, const std::optional<SVPlaybackQueueRequest>& request,
    const SVPlayerPath& playerPath) {
    if (!playbackQueue || playbackQueue->contentItems.empty()) return;
    sendContentItemTransaction(playbackQueue->contentItems, request, playerPath);
}

void SVDTransactionServer::sendContentItemTransaction(const std::vector<SVContentItem>& contentItems,
                                                      const std::optional<SVPlaybackQueueRequest>& request,
                                                      const SVPlayerPath& playerPath) {
    if (contentItems.empty()) return;
    auto self = shared_from_this();
    platform::queue::Queue::main()->async([self, contentItems, request, playerPath] {
        self->_sendContentItemTransaction(contentItems, request, playerPath);
    });
}

void SVDTransactionServer::_sendContentItemTransaction(const std::vector<SVContentItem>& contentItems,
                                                       const std::optional<SVPlaybackQueueRequest>& request,
                                                       const SVPlayerPath& playerPath) {
    std::optional<std::vector<uint8_t>> userData;
    if (request && request->requestIdentifier)
        userData = SVUserInfoEncode(platform::Value::dictionary(
            {{kSVPlaybackQueueRequestIDUserInfoKey, *request->requestIdentifier}}));
    for (const auto& item : contentItems) {
        for (uint64_t name = kSVTransactionNameArtwork; name <= kSVTransactionNameContentItems; ++name) {
            auto part = SVContentItemCreatePartForTransactionName(item, name);
            if (!part) continue;
            std::vector<SVTransactionPacket> packet{
                {item.ancestorIdentifierOrIdentifier(), userData, part->externalRepresentation()}};
            auto transaction = SVTransaction::initWithName(name, playerPath);
            handleContentItemTransaction(transaction, packet, nullptr);
            runTransactionCallback(transaction, packet, nullptr);
        }
    }
}

void SVDTransactionServer::collectDiagnostic(SVDDiagnostic& diagnostic) const {
    queue_->sync([&] {
        diagnostic.transactions.clear();
        for (const auto& t : transactions_) diagnostic.transactions.push_back(t->describe());
        diagnostic.usedTransactionMemory = static_cast<uint64_t>(std::max<int32_t>(0, usedMemory_));
        diagnostic.allowedTransactionMemory = static_cast<uint64_t>(allowedMemory_);
        diagnostic.transactionWaitDuration = transactionWaitDuration_;
    });
}
