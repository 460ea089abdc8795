#include "platform/streams/Streams.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace platform::streams {

using runloop::RunLoop;

// The connection both streams of a pair share. The descriptor is closed once both streams have
// let go of it, so closing one direction never cuts the other.
class Socket {
  public:
    Socket(int fd, bool connecting) : fd_(fd), connectResult_(connecting ? -1 : 0) {}
    ~Socket() { closeFd(); }

    int fd() const { return fd_; }
    std::mutex& mutex() { return mutex_; }

    // The outcome of a connection being made: -1 while unknown, else 0 or the errno value.
    // Reading SO_ERROR clears it, so it is read once and kept for the other stream.
    int connectResultLocked(bool ready) {
        if (connectResult_ < 0 && ready) {
            int err = 0;
            socklen_t len = sizeof(err);
            if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
            connectResult_ = err;
        }
        return connectResult_;
    }

    // One stream is done with the descriptor.
    void releaseLocked() {
        if (--users_ == 0) closeFd();
    }

  private:
    void closeFd() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    std::mutex mutex_;
    int fd_;
    int connectResult_;
    int users_ = 2;
};

struct Stream::State {
    std::function<void(Event)> delegate;
    std::shared_ptr<RunLoop> loop;
    std::shared_ptr<RunLoop::FdSource> source;
    std::uint32_t watching = 0;  // the events `source` watches
    Status status = Status::NotOpen;
    int error = 0;
    bool released = false;
};

namespace {

bool setNonBlocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0 && fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

std::string numericAddress(const sockaddr_storage& addr) {
    char host[INET6_ADDRSTRLEN] = {};
    std::uint16_t port = 0;
    if (addr.ss_family == AF_INET) {
        auto& in = reinterpret_cast<const sockaddr_in&>(addr);
        inet_ntop(AF_INET, &in.sin_addr, host, sizeof(host));
        port = ntohs(in.sin_port);
        return std::string(host) + ":" + std::to_string(port);
    }
    if (addr.ss_family == AF_INET6) {
        auto& in6 = reinterpret_cast<const sockaddr_in6&>(addr);
        inet_ntop(AF_INET6, &in6.sin6_addr, host, sizeof(host));
        port = ntohs(in6.sin6_port);
        return "[" + std::string(host) + "]:" + std::to_string(port);
    }
    // A local socket's client is normally unnamed.
    if (addr.ss_family == AF_UNIX) return "local";
    return {};
}

}  // namespace

Stream::Stream(std::shared_ptr<Socket> socket, bool input)
    : socket_(std::move(socket)), input_(input), state_(std::make_shared<State>()) {}

Stream::~Stream() {
    std::shared_ptr<RunLoop::FdSource> source;
    {
        std::lock_guard lock(socket_->mutex());
        source = std::move(state_->source);
        if (!state_->released) {
            state_->released = true;
            if (!input_ && socket_->connectResultLocked(false) == 0) shutdown(socket_->fd(), SHUT_WR);
            socket_->releaseLocked();
        }
    }
    if (source) source->remove();
}

void Stream::setDelegate(std::function<void(Event)> delegate) {
    std::lock_guard lock(socket_->mutex());
    state_->delegate = std::move(delegate);
}

void Stream::schedule(std::shared_ptr<RunLoop> loop) {
    std::lock_guard lock(socket_->mutex());
    if (state_->status == Status::NotOpen && !state_->loop) state_->loop = std::move(loop);
}

// Watches the descriptor for `events` in place of what was watched before. The callback holds
// the stream only weakly and keeps it alive while it runs, so a delegate may drop the last
// reference to its own stream.
void Stream::watchLocked(std::uint32_t events) {
    if (state_->source && state_->watching == events) {
        state_->source->setEnabled(true);
        return;
    }
    if (state_->source) state_->source->remove();
    state_->source.reset();
    state_->watching = 0;
    std::weak_ptr<Stream> weak = weak_from_this();
    state_->source = state_->loop->addFd(socket_->fd(), events, [weak](std::uint32_t ready) {
        if (auto self = weak.lock()) self->onReady(ready);
    });
    if (state_->source) {
        state_->watching = events;
    } else {
        state_->status = Status::Error;
        state_->error = errno ? errno : EBADF;
        std::weak_ptr<Stream> w = weak;
        state_->loop->perform([w] {
            if (auto self = w.lock()) self->deliver(Event::ErrorOccurred);
        });
    }
}

bool Stream::open() {
    std::lock_guard lock(socket_->mutex());
    if (state_->status != Status::NotOpen || !state_->loop || socket_->fd() < 0) return false;
    state_->status = Status::Opening;
    if (socket_->connectResultLocked(false) < 0) {
        // Still connecting: writability tells both streams the connection is made (or failed).
        watchLocked(RunLoop::kWritable);
        return true;
    }
    std::weak_ptr<Stream> weak = weak_from_this();
    state_->loop->perform([weak] {
        if (auto self = weak.lock()) self->connectDone();
    });
    return true;
}

// The connection is up (or failed): report it, then watch for readiness. Readiness is watched
// only after OpenCompleted has been delivered, so it never arrives first.
void Stream::connectDone() {
    {
        std::lock_guard lock(socket_->mutex());
        if (state_->status != Status::Opening) return;
        int result = socket_->connectResultLocked(true);
        if (result != 0) {
            state_->status = Status::Error;
            state_->error = result;
            if (state_->source) state_->source->remove();
            state_->source.reset();
        } else {
            state_->status = Status::Open;
            if (state_->source) state_->source->setEnabled(false);
        }
    }
    bool ok = status() == Status::Open;
    deliver(ok ? Event::OpenCompleted : Event::ErrorOccurred);
    if (!ok) return;
    std::lock_guard lock(socket_->mutex());
    if (state_->status == Status::Open) watchLocked(input_ ? RunLoop::kReadable : RunLoop::kWritable);
}

void Stream::onReady(std::uint32_t events) {
    Event event = Event::ErrorOccurred;
    {
        std::lock_guard lock(socket_->mutex());
        if (state_->status == Status::Opening) {
            event = Event::OpenCompleted;  // connectDone() decides, outside the lock
        } else if (state_->status != Status::Open || !state_->source) {
            return;
        } else if (input_) {
            char byte;
            ssize_t n = recv(socket_->fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
            // Reported once; the next read (which sees the same bytes, end or error) rearms.
            state_->source->setEnabled(false);
            if (n > 0) {
                event = Event::HasBytesAvailable;
            } else if (n == 0) {
                state_->status = Status::AtEnd;
                event = Event::EndEncountered;
            } else {
                state_->status = Status::Error;
                state_->error = errno;
            }
        } else {
            int err = 0;
            if (events & RunLoop::kHangUp) {
                socklen_t len = sizeof(err);
                if (getsockopt(socket_->fd(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
            }
            state_->source->setEnabled(false);
            if (err != 0) {
                state_->status = Status::Error;
                state_->error = err;
            } else {
                event = Event::HasSpaceAvailable;
            }
        }
    }
    if (event == Event::OpenCompleted) {
        connectDone();
    } else {
        deliver(event);
    }
}

void Stream::deliver(Event event) {
    std::function<void(Event)> delegate;
    {
        std::lock_guard lock(socket_->mutex());
        if (state_->released) return;  // closed: no event follows
        delegate = state_->delegate;
    }
    if (delegate) delegate(event);
}

void Stream::rearm() {
    std::lock_guard lock(socket_->mutex());
    if (state_->status == Status::Open && state_->source) state_->source->setEnabled(true);
}

void Stream::fail(int err) {
    {
        std::lock_guard lock(socket_->mutex());
        if (state_->status != Status::Open) return;
        state_->status = Status::Error;
        state_->error = err;
        if (state_->source) state_->source->setEnabled(false);
        if (!state_->loop) return;
    }
    std::weak_ptr<Stream> weak = weak_from_this();
    state_->loop->perform([weak] {
        if (auto self = weak.lock()) self->deliver(Event::ErrorOccurred);
    });
}

void Stream::reachEnd() {
    {
        std::lock_guard lock(socket_->mutex());
        if (state_->status != Status::Open) return;
        state_->status = Status::AtEnd;
        if (state_->source) state_->source->setEnabled(false);
    }
    std::weak_ptr<Stream> weak = weak_from_this();
    state_->loop->perform([weak] {
        if (auto self = weak.lock()) self->deliver(Event::EndEncountered);
    });
}

bool Stream::usable() const {
    std::lock_guard lock(socket_->mutex());
    return state_->status == Status::Open;
}

void Stream::close() {
    std::shared_ptr<RunLoop::FdSource> source;
    {
        std::lock_guard lock(socket_->mutex());
        if (state_->released) return;
        state_->released = true;
        state_->status = Status::Closed;
        source = std::move(state_->source);
        if (!input_ && socket_->connectResultLocked(false) == 0) shutdown(socket_->fd(), SHUT_WR);
        socket_->releaseLocked();
    }
    if (source) source->remove();
}

Status Stream::status() const {
    std::lock_guard lock(socket_->mutex());
    return state_->status;
}

int Stream::error() const {
    std::lock_guard lock(socket_->mutex());
    return state_->error;
}

int Stream::nativeSocket() const {
    std::lock_guard lock(socket_->mutex());
    return socket_->fd();
}

std::string Stream::peerAddress() const {
    std::lock_guard lock(socket_->mutex());
    sockaddr_storage addr{};
    socklen_t len = sizeof(addr);
    if (socket_->fd() < 0 || getpeername(socket_->fd(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return {};
    return numericAddress(addr);
}

ssize_t InputStream::read(void* buffer, std::size_t size) {
    if (!usable()) {
        // After the end, reads keep answering 0.
        return status() == Status::AtEnd ? 0 : -1;
    }
    if (size == 0) return 0;
    ssize_t n = recv(nativeSocket(), buffer, size, MSG_DONTWAIT);
    if (n > 0) {
        rearm();
        return n;
    }
    if (n == 0) {
        reachEnd();
        return 0;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        rearm();
        return -1;
    }
    fail(errno);
    return -1;
}

bool InputStream::hasBytesAvailable() const {
    if (!usable()) return status() == Status::AtEnd || status() == Status::Error;
    char byte;
    ssize_t n = recv(nativeSocket(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
}

ssize_t OutputStream::write(const void* data, std::size_t size) {
    if (!usable()) return -1;
    if (size == 0) return 0;
    ssize_t n = send(nativeSocket(), data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
        rearm();
        return n;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        rearm();
        return 0;
    }
    fail(errno);
    return -1;
}

bool OutputStream::hasSpaceAvailable() const {
    if (!usable()) return false;
    pollfd p{nativeSocket(), POLLOUT, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLOUT);
}

StreamPair StreamPair::make(int fd, bool connecting) {
    // Small frames (requests, key presses) must not wait for Nagle's coalescing.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    auto socket = std::make_shared<Socket>(fd, connecting);
    StreamPair pair;
    pair.input.reset(new InputStream(socket, true));
    pair.output.reset(new OutputStream(socket, false));
    return pair;
}

StreamPair StreamPair::withSocket(int fd) {
    if (fd < 0) return {};
    if (!setNonBlocking(fd)) {
        ::close(fd);
        return {};
    }
    return make(fd, false);
}

StreamPair StreamPair::toHost(const std::string& host, std::uint16_t port, std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (rc != 0 || !found) {
        error = "cannot resolve " + host + ": " + gai_strerror(rc);
        return {};
    }
    int fd = -1;
    int lastErr = 0;
    bool connecting = false;
    for (addrinfo* ai = found; ai; ai = ai->ai_next) {
        fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            lastErr = errno;
            continue;
        }
        if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) break;
        if (errno == EINPROGRESS) {
            connecting = true;
            break;
        }
        lastErr = errno;
        ::close(fd);
        fd = -1;
    }
    freeaddrinfo(found);
    if (fd < 0) {
        error = "cannot connect to " + host + " port " + std::to_string(port) + ": " + std::strerror(lastErr);
        return {};
    }
    return make(fd, connecting);
}

Listener::Listener(Private, int fd, std::uint16_t port) : fd_(fd), port_(port) {}

std::shared_ptr<Listener> Listener::create(std::shared_ptr<RunLoop> loop, const std::string& address,
                                           std::uint16_t port, AcceptHandler handler, std::string& error) {
    if (!loop || !handler) {
        error = "a listener needs a loop and a handler";
        return nullptr;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    int rc = getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (rc != 0 || !found) {
        error = "not a numeric address: " + address;
        return nullptr;
    }
    int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        freeaddrinfo(found);
        return nullptr;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (bind(fd, found->ai_addr, found->ai_addrlen) != 0 || listen(fd, SOMAXCONN) != 0) {
        error = "cannot listen on " + address + " port " + std::to_string(port) + ": " + std::strerror(errno);
        freeaddrinfo(found);
        ::close(fd);
        return nullptr;
    }
    freeaddrinfo(found);
    return adopt(std::move(loop), fd, std::move(handler), error);
}

std::shared_ptr<Listener> Listener::adopt(std::shared_ptr<RunLoop> loop, int fd, AcceptHandler handler,
                                          std::string& error) {
    if (!loop || !handler || fd < 0) {
        error = "a listener needs a loop, a handler and a socket";
        if (fd >= 0) ::close(fd);
        return nullptr;
    }
    if (!setNonBlocking(fd)) {
        error = std::string("cannot set up the listening socket: ") + std::strerror(errno);
        ::close(fd);
        return nullptr;
    }
    sockaddr_storage bound{};
    socklen_t len = sizeof(bound);
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    std::uint16_t actual =
        bound.ss_family == AF_INET6  ? ntohs(reinterpret_cast<sockaddr_in6&>(bound).sin6_port)
        : bound.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in&>(bound).sin_port)
                                     : 0;
    auto listener = std::make_shared<Listener>(Private{}, fd, actual);
    listener->handler_ = std::move(handler);
    std::weak_ptr<Listener> weak = listener;
    listener->source_ = loop->addFd(fd, RunLoop::kReadable, [weak](std::uint32_t) {
        if (auto self = weak.lock()) self->acceptWaiting();
    });
    if (!listener->source_) {
        error = std::string("cannot watch the listening socket: ") + std::strerror(errno);
        return nullptr;
    }
    return listener;
}

Listener::~Listener() {
    close();
}

void Listener::close() {
    std::shared_ptr<RunLoop::FdSource> source;
    {
        std::lock_guard lock(mutex_);
        source = std::move(source_);
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        handler_ = nullptr;
    }
    if (source) source->remove();
}

void Listener::acceptWaiting() {
    // A batch per wake-up: the socket stays readable while connections wait, so the rest are
    // taken on the loop's next turn, after the other sources' work, and a flood of connects
    // cannot hold the loop's thread.
    for (int taken = 0; taken < kAcceptBatch; ++taken) {
        AcceptHandler handler;
        int fd;
        {
            std::lock_guard lock(mutex_);
            if (fd_ < 0) return;
            fd = accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            handler = handler_;
        }
        if (fd < 0) {
            // A connection that died before it was taken: take the next one.
            if (errno == ECONNABORTED || errno == EINTR) continue;
            return;
        }
        StreamPair pair = StreamPair::withSocket(fd);
        if (pair && handler) handler(std::move(pair));
    }
}

}  // namespace platform::streams
