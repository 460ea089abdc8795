#include "media/client/SVExternalClientConnection.h"

#include <future>
#include <vector>

#include "media/client/SVCryptoPairingSession.h"
#include "media/client/SVDefines.h"
#include "platform/log/Log.h"
#include "platform/queue/Queue.h"

namespace streams = platform::streams;

namespace {

platform::log::Log* connectionLog() {
    static platform::log::Log* log = platform::log::create("com.zelko.sonivo", "ExternalDevice");
    return log;
}

constexpr size_t kReadChunk = 64 * 1024;
// Reads per readiness report, so one busy peer does not hold the loop; the last read rearms
// the report for what is left.
constexpr int kReadsPerReport = 16;

}  // namespace

SVExternalClientConnection::SVExternalClientConnection(streams::StreamPair pair,
                                                       std::shared_ptr<platform::runloop::RunLoop> loop)
    : input_(std::move(pair.input)),
      output_(std::move(pair.output)),
      loop_(std::move(loop)),
      peerAddress_(input_ ? input_->peerAddress() : std::string()) {}

SVExternalClientConnection::~SVExternalClientConnection() {
    close();
}

bool SVExternalClientConnection::start() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (started_ || ended_ || !input_ || !output_ || !loop_) return false;
    started_ = true;
    lock.unlock();
    std::weak_ptr<SVExternalClientConnection> weak = weak_from_this();
    input_->setDelegate([weak](streams::Event event) {
        auto self = weak.lock();
        if (!self) return;
        switch (event) {
            case streams::Event::OpenCompleted:
            case streams::Event::HasBytesAvailable: self->handleInput(); break;
            case streams::Event::EndEncountered: self->drop(kSVErrorCodeClientConnectionBroken, "the peer closed"); break;
            case streams::Event::ErrorOccurred: self->drop(kSVErrorCodeClientConnectionBroken, "input failed"); break;
            default: break;
        }
    });
    output_->setDelegate([weak](streams::Event event) {
        auto self = weak.lock();
        if (!self) return;
        if (event == streams::Event::ErrorOccurred) {
            self->drop(kSVErrorCodeClientConnectionBroken, "output failed");
            return;
        }
        if (event != streams::Event::OpenCompleted && event != streams::Event::HasSpaceAvailable) return;
        bool failed = false;
        {
            std::unique_lock<std::mutex> l(self->mutex_);
            self->flushLocked(l, failed);
        }
        if (failed) self->drop(kSVErrorCodeClientConnectionBroken, "output failed");
    });
    input_->schedule(loop_);
    output_->schedule(loop_);
    if (!input_->open() || !output_->open()) {
        drop(kSVErrorCodeClientConnectionBroken, "streams did not open");
        return false;
    }
    return true;
}

void SVExternalClientConnection::setDelegate(std::weak_ptr<SVExternalClientConnectionDelegate> delegate) {
    std::lock_guard<std::mutex> lock(mutex_);
    delegate_ = std::move(delegate);
}

bool SVExternalClientConnection::isConnected() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return started_ && !ended_;
}

void SVExternalClientConnection::endLocked(std::map<std::string, ReplyHandler>& pending) {
    ended_ = true;
    pending.swap(pending_);
    output_buffer_.clear();
    outputOffset_ = 0;
    if (input_) input_->close();
    if (output_) output_->close();
}

void SVExternalClientConnection::close() {
    std::map<std::string, ReplyHandler> pending;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (ended_) return;
        endLocked(pending);
    }
    for (auto& [id, handler] : pending) handler(std::nullopt, kSVErrorCodeClientConnectionBroken);
}

void SVExternalClientConnection::drop(int64_t error, const char* why) {
    std::map<std::string, ReplyHandler> pending;
    std::shared_ptr<SVExternalClientConnectionDelegate> delegate;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (ended_) return;
        endLocked(pending);
        delegate = delegate_.lock();
    }
    if (logsEnd(why))
        platform::log::logDefault(connectionLog(),
                                  "[ExternalClientConnection] %{public}s disconnected: %{public}s",
                                  peerAddress_.c_str(), why);
    for (auto& [id, handler] : pending) handler(std::nullopt, kSVErrorCodeClientConnectionBroken);
    if (delegate) delegate->clientConnectionDidDisconnect(*this, error);
}

void SVExternalClientConnection::dropFromSend() {
    std::map<std::string, ReplyHandler> pending;
    std::shared_ptr<SVExternalClientConnectionDelegate> delegate;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (ended_) return;
        endLocked(pending);
        delegate = delegate_.lock();
    }
    if (logsEnd("the peer does not read what is sent"))
        platform::log::logDefault(connectionLog(),
                                  "[ExternalClientConnection] %{public}s disconnected: %{public}s",
                                  peerAddress_.c_str(), "the peer does not read what is sent");
    // The sender may hold its own locks, which the delegate and the waiting requests' handlers
    // take too: they are told on the loop, never inside the send. The connection ends at once.
    auto self = weak_from_this().lock();
    if (!loop_ || !self) return;
    loop_->perform([self, delegate, pending = std::move(pending)]() mutable {
        for (auto& [id, handler] : pending) handler(std::nullopt, kSVErrorCodeClientConnectionBroken);
        if (delegate) delegate->clientConnectionDidDisconnect(*self, kSVErrorCodeSendFailed);
    });
}

void SVExternalClientConnection::handleInput() {
    // Only the loop thread reads, so one buffer serves every read.
    std::vector<uint8_t>& buffer = readBuffer_;
    if (buffer.size() != kReadChunk) buffer.resize(kReadChunk);
    for (int reads = 0; reads < kReadsPerReport; ++reads) {
        ssize_t n = input_->read(buffer.data(), buffer.size());
        if (n == 0) {
            drop(kSVErrorCodeClientConnectionBroken, "the peer closed");
            return;
        }
        if (n < 0) {
            if (input_->error() != 0) drop(kSVErrorCodeClientConnectionBroken, "input failed");
            return;  // nothing more yet
        }
        std::vector<SVProtocolMessage> messages;
        std::vector<std::pair<ReplyHandler, SVProtocolMessage>> replies;
        std::string error;
        bool bad = false;
        std::shared_ptr<SVExternalClientConnectionDelegate> delegate;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (ended_) return;
            reader_.append(buffer.data(), static_cast<size_t>(n));
            SVProtocolMessage message;
            SVProtocolFrameReader::Result result;
            while ((result = reader_.next(message, error)) == SVProtocolFrameReader::Result::Message) {
                if (message.encryptionType == kSVProtocolEncryptionTypeSession && cryptoEnabled_ && cryptoSession_ &&
                    cryptoSession_->isValid()) {
                    auto plain = cryptoSession_->open(message.payload);
                    if (!plain) {
                        // Replayed, reordered or forged: nothing after it can be trusted either.
                        error = "a sealed message did not open: " + message.description();
                        result = SVProtocolFrameReader::Result::Error;
                        break;
                    }
                    message.payload = std::move(*plain);
                    message.opened = true;
                }
                SVProtocolMessageLogger::sharedLogger().logMessage(message, false, peerAddress_);
                auto pending = message.identifier.empty() ? pending_.end() : pending_.find(message.identifier);
                if (pending != pending_.end()) {
                    replies.emplace_back(std::move(pending->second), std::move(message));
                    pending_.erase(pending);
                } else {
                    messages.push_back(std::move(message));
                }
            }
            bad = result == SVProtocolFrameReader::Result::Error;
            delegate = delegate_.lock();
        }
        for (auto& [handler, reply] : replies) handler(std::move(reply), kSVErrorCodeNoError);
        if (delegate)
            for (const auto& message : messages) delegate->clientConnectionDidReceiveMessage(*this, message);
        if (bad) {
            if (logsEnd("bad frame"))
                platform::log::logError(connectionLog(),
                                        "[ExternalClientConnection] %{public}s sent a bad frame: %{public}s",
                                        peerAddress_.c_str(), error.c_str());
            drop(kSVErrorCodeInvalidArgument, "bad frame");
            return;
        }
    }
}

void SVExternalClientConnection::flushLocked(std::unique_lock<std::mutex>&, bool& failed) {
    if (ended_ || !started_ || output_->status() != streams::Status::Open) return;
    while (outputOffset_ < output_buffer_.size()) {
        ssize_t n = output_->write(output_buffer_.data() + outputOffset_, output_buffer_.size() - outputOffset_);
        if (n > 0) {
            outputOffset_ += static_cast<size_t>(n);
            continue;
        }
        if (n < 0) failed = true;
        break;  // 0: the connection takes nothing now; HasSpaceAvailable follows
    }
    if (outputOffset_ == output_buffer_.size()) {
        output_buffer_.clear();
        outputOffset_ = 0;
    } else if (outputOffset_ > output_buffer_.size() / 2) {
        output_buffer_.erase(0, outputOffset_);
        outputOffset_ = 0;
    }
}

bool SVExternalClientConnection::enqueueLocked(SVProtocolMessage& message, std::unique_lock<std::mutex>& lock,
                                               bool& overflow) {
    if (ended_) return false;
    if (message.encryptionType == kSVProtocolEncryptionTypeSession) {
        if (cryptoEnabled_ && cryptoSession_ && cryptoSession_->isValid()) {
            auto sealed = cryptoSession_->seal(message.payload);
            if (!sealed) return false;
            message.payload = std::move(*sealed);
        } else {
            // Nothing seals it: say so instead of claiming a clear payload is sealed.
            message.encryptionType = kSVProtocolEncryptionTypeNone;
        }
    }
    std::string frame = SVProtocolFrameEncode(message);
    if (frame.empty()) {
        platform::log::logError(connectionLog(), "[ExternalClientConnection] Not sending %{public}s: over %zu bytes",
                                message.description().c_str(), kSVProtocolMaxFrameSize);
        return false;
    }
    if (output_buffer_.size() - outputOffset_ + frame.size() > kMaxQueuedOutputBytes) {
        overflow = true;
        return false;
    }
    output_buffer_ += frame;
    SVProtocolMessageLogger::sharedLogger().logMessage(message, true, peerAddress_);
    bool failed = false;
    flushLocked(lock, failed);
    overflow = failed;
    return !failed;
}

bool SVExternalClientConnection::sendMessage(SVProtocolMessage message) {
    bool overflow = false, sent;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        sent = enqueueLocked(message, lock, overflow);
    }
    if (overflow) dropFromSend();
    return sent;
}

void SVExternalClientConnection::sendMessage(SVProtocolMessage message, std::chrono::milliseconds timeout,
                                             ReplyHandler handler) {
    bool overflow = false, sent;
    std::string identifier;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (message.identifier.empty()) message.identifier = "r" + std::to_string(++nextIdentifier_);
        identifier = message.identifier;
        if (!ended_ && pending_.count(identifier) == 0) pending_[identifier] = handler;
        sent = enqueueLocked(message, lock, overflow);
        if (!sent) pending_.erase(identifier);
    }
    if (overflow) dropFromSend();
    if (!sent) {
        handler(std::nullopt, kSVErrorCodeSendFailed);
        return;
    }
    std::weak_ptr<SVExternalClientConnection> weak = weak_from_this();
    platform::queue::Queue::global()->after(timeout, [weak, identifier] {
        auto self = weak.lock();
        if (!self) return;
        ReplyHandler expired;
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            auto it = self->pending_.find(identifier);
            if (it == self->pending_.end()) return;
            expired = std::move(it->second);
            self->pending_.erase(it);
        }
        expired(std::nullopt, kSVErrorCodeTimedOut);
    });
}

bool SVExternalClientConnection::cryptoEnabled() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return cryptoEnabled_;
}
void SVExternalClientConnection::setCryptoEnabled(bool enabled) {
    std::lock_guard<std::mutex> lock(mutex_);
    cryptoEnabled_ = enabled;
}
std::shared_ptr<SVCryptoSession> SVExternalClientConnection::cryptoSession() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return cryptoSession_;
}
void SVExternalClientConnection::setCryptoSession(std::shared_ptr<SVCryptoSession> session) {
    std::lock_guard<std::mutex> lock(mutex_);
    cryptoSession_ = std::move(session);
}
uint32_t SVExternalClientConnection::voiceRecordingState() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return voiceRecordingState_;
}
void SVExternalClientConnection::setVoiceRecordingState(uint32_t state) {
    std::lock_guard<std::mutex> lock(mutex_);
    voiceRecordingState_ = state;
}
size_t SVExternalClientConnection::queuedOutputBytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return output_buffer_.size() - outputOffset_;
}

std::string SVExternalClientConnection::description() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return "<SVExternalClientConnection " + peerAddress_ + (ended_ ? " closed" : started_ ? " open" : " new") +
           (cryptoEnabled_ ? " crypto" : "") + ">";
}

SVRunLoopThread::SVRunLoopThread(std::string name) {
    std::promise<std::shared_ptr<platform::runloop::RunLoop>> ready;
    auto future = ready.get_future();
    thread_ = std::thread([&ready, name = std::move(name)] {
        pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
        auto loop = platform::runloop::RunLoop::current();
        ready.set_value(loop);
        loop->run();
    });
    loop_ = future.get();
}

SVRunLoopThread::~SVRunLoopThread() {
    loop_->stop();
    // The owner may go last on this very thread (a callback held it): the thread then ends by
    // itself once that callback returns.
    if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach();
    else
        thread_.join();
}
