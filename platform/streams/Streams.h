#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/runloop/RunLoop.h"

// TCP byte streams served by a run loop: a connected socket seen as an input stream and an
// output stream, and a listener that hands out such a pair for every connection it accepts.
//
// A stream is scheduled on one run loop and opened; its events are then called on that loop's
// thread. Readiness is reported once and reported again only after the caller has read (or
// written) in answer, so a delegate that is not ready to consume does not spin the loop. The
// other calls may be made from any thread.
namespace platform::streams {

enum class Event {
    OpenCompleted,      // the connection is up; the stream can be read or written
    HasBytesAvailable,  // input: read() returns bytes without blocking
    HasSpaceAvailable,  // output: write() accepts bytes without blocking
    ErrorOccurred,      // error() tells why; the stream is done
    EndEncountered,     // input: the peer closed its side; everything sent has been read
};

enum class Status { NotOpen, Opening, Open, AtEnd, Closed, Error };

class Socket;  // the connection both streams of a pair share

class Stream : public std::enable_shared_from_this<Stream> {
  public:
    virtual ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // Called with every event, on the scheduled loop's thread. Set before open().
    void setDelegate(std::function<void(Event)> delegate);
    // The loop that serves the stream; before open(), once.
    void schedule(std::shared_ptr<runloop::RunLoop> loop);
    // Starts the stream (false, and nothing happens, without a loop or when not NotOpen).
    // OpenCompleted follows once the connection is up (at once for an accepted one).
    bool open();
    // Ends the stream; no event follows. Closing the output stream also ends the sending
    // direction of the connection, so the peer reads an end; the socket is closed once both
    // streams are closed or gone.
    void close();

    Status status() const;
    // The errno value that ended the stream (0 when none).
    int error() const;
    // The connection's descriptor (for socket options; do not read, write or close it).
    int nativeSocket() const;
    // The peer's numeric address and port, "[addr]:port" for IPv6, "addr:port" for IPv4;
    // "local" for a Unix-domain peer.
    std::string peerAddress() const;

  protected:
    Stream(std::shared_ptr<Socket> socket, bool input);
    // Called after the caller consumed readiness: watch for the next one.
    void rearm();
    // Records a failure of read/write: status Error, ErrorOccurred posted.
    void fail(int err);
    // Records the end of the input.
    void reachEnd();
    bool usable() const;

  private:
    struct State;
    void onReady(std::uint32_t events);
    void deliver(Event event);
    void watchLocked(std::uint32_t events);
    void connectDone();

    const std::shared_ptr<Socket> socket_;
    const bool input_;
    std::shared_ptr<State> state_;
};

class InputStream : public Stream {
  public:
    // Up to `size` bytes; 0 at the end of the stream, -1 on an error or when nothing is there
    // yet (error() is 0 then: wait for HasBytesAvailable).
    ssize_t read(void* buffer, std::size_t size);
    // True when a read would return without blocking (bytes, the end or an error).
    bool hasBytesAvailable() const;

  private:
    friend struct StreamPair;
    using Stream::Stream;
};

class OutputStream : public Stream {
  public:
    // Writes what the connection takes now: the count written, 0 when it takes nothing yet
    // (wait for HasSpaceAvailable), -1 on an error. Never blocks and never raises SIGPIPE.
    ssize_t write(const void* data, std::size_t size);
    bool hasSpaceAvailable() const;

  private:
    friend struct StreamPair;
    using Stream::Stream;
};

struct StreamPair {
    std::shared_ptr<InputStream> input;
    std::shared_ptr<OutputStream> output;

    explicit operator bool() const { return input && output; }

    // A pair on a connected stream socket, which the pair then owns (closed on failure too).
    static StreamPair withSocket(int fd);
    // A pair that connects to `host` (a numeric address or a name) and `port`; the connection
    // is made when the streams are opened. Empty pair, with `error` set, when the host does
    // not resolve or no socket can be made.
    static StreamPair toHost(const std::string& host, std::uint16_t port, std::string& error);

  private:
    static StreamPair make(int fd, bool connecting);
};

// Accepts TCP connections on an address (or connections on a socket it is given) and hands each out as a
// stream pair, on the loop's thread. The pairs are not yet scheduled or opened.
class Listener {
  public:
    using AcceptHandler = std::function<void(StreamPair)>;

    // Listens on `address` ("127.0.0.1", "0.0.0.0", "::", ...) and `port` (0: any free port).
    // Null with `error` set on failure.
    static std::shared_ptr<Listener> create(std::shared_ptr<runloop::RunLoop> loop,
                                            const std::string& address, std::uint16_t port,
                                            AcceptHandler handler, std::string& error);
    // Accepts on `fd`, a listening stream socket of any family (a Unix-domain one for a
    // service of local peers), which the listener then owns (closed on failure too).
    static std::shared_ptr<Listener> adopt(std::shared_ptr<runloop::RunLoop> loop, int fd,
                                           AcceptHandler handler, std::string& error);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // The port it listens on (the one chosen when 0 was asked; 0 for a Unix-domain socket).
    std::uint16_t port() const { return port_; }
    // Stops accepting; no handler call follows once a call already under way has returned.
    void close();

  private:
    struct Private {};

  public:
    Listener(Private, int fd, std::uint16_t port);

  private:
    static constexpr int kAcceptBatch = 16;
    void acceptWaiting();

    std::mutex mutex_;
    int fd_;
    const std::uint16_t port_;
    AcceptHandler handler_;
    std::shared_ptr<runloop::RunLoop::FdSource> source_;
};

}  // namespace platform::streams
