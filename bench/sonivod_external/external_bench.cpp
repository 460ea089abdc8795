// Remote input and frames at their floors: protocol frames through the external-device
// connection on loopback TCP beside the same bytes written raw on a loopback socket, touch
// reports of the virtual digitizer into the HID sink beside raw 13-byte record writes to a file,
// a remote's touch frames through the server into the sink beside the same frames on a raw
// loopback socket, and a remote's answers on the streaming service during a flood of local
// connects.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <arpa/inet.h>

#include <memory>
#include <vector>

#include "media/client/SVExternalClientConnection.h"
#include "media/client/SVHIDTouchEvent.h"
#include "media/client/SVPairedDevice.h"
#include "media/routing/SVDLocalExternalDeviceRemoteServer.h"
#include "media/routing/SVDVirtualTouchDevice.h"
#include "platform/tavel/Socket.h"

namespace {

namespace streams = platform::streams;
constexpr int kFramesPerIteration = 256;

// A scratch root for the HID sink, made once for the process.
const std::string& scratchRoot() {
    static std::string root = [] {
        char tmpl[] = "/tmp/bench-hid.XXXXXX";
        std::string r = ::mkdtemp(tmpl);
        ::setenv("ZELKO_ROOT", r.c_str(), 1);
        std::atexit([] { std::filesystem::remove_all(scratchRoot()); });
        return r;
    }();
    return root;
}

struct Counter : SVExternalClientConnectionDelegate {
    std::atomic<uint64_t> received{0};
    void clientConnectionDidReceiveMessage(SVExternalClientConnection&, const SVProtocolMessage&) override {
        received.fetch_add(1, std::memory_order_release);
    }
};

void BM_FramesThroughConnection(benchmark::State& state) {
    SVRunLoopThread serverThread("bench.server"), clientThread("bench.client");
    auto counter = std::make_shared<Counter>();
    std::shared_ptr<SVExternalClientConnection> server;
    std::atomic<bool> accepted{false};
    std::string error;
    auto listener = streams::Listener::create(
        serverThread.loop(), "127.0.0.1", 0,
        [&](streams::StreamPair pair) {
            server = std::make_shared<SVExternalClientConnection>(std::move(pair), serverThread.loop());
            server->setDelegate(counter);
            server->start();
            accepted = true;
        },
        error);
    auto client = std::make_shared<SVExternalClientConnection>(
        streams::StreamPair::toHost("127.0.0.1", listener->port(), error), clientThread.loop());
    client->start();
    while (!accepted) std::this_thread::yield();
    SVProtocolMessage message;
    message.type = 8;
    message.payload.assign(static_cast<size_t>(state.range(0)), 'p');
    uint64_t expected = 0;
    for (auto _ : state) {
        for (int i = 0; i < kFramesPerIteration; ++i) {
            // Never blocks: wait while the queue is near its bound instead of overflowing it.
            while (client->queuedOutputBytes() > SVExternalClientConnection::kMaxQueuedOutputBytes / 2)
                std::this_thread::yield();
            client->sendMessage(message);
        }
        expected += kFramesPerIteration;
        while (counter->received.load(std::memory_order_acquire) < expected) std::this_thread::yield();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFramesPerIteration * state.range(0));
    client->close();
    if (server) server->close();
    listener->close();
}
BENCHMARK(BM_FramesThroughConnection)->Arg(64)->Arg(16384)->UseRealTime();

void BM_RawSocketWrites(benchmark::State& state) {
    int listenFd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listenFd, 1);
    ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&addr), &len);
    int out = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(out, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    int in = ::accept(listenFd, nullptr, nullptr);
    std::atomic<uint64_t> read{0};
    std::thread reader([&] {
        std::string buffer(65536, '\0');
        for (;;) {
            ssize_t n = ::recv(in, buffer.data(), buffer.size(), 0);
            if (n <= 0) return;
            read.fetch_add(static_cast<uint64_t>(n), std::memory_order_release);
        }
    });
    // The same bytes a frame of the connection carries: header, envelope fields, payload.
    std::string frame(static_cast<size_t>(state.range(0)) + 4 + 6, 'p');
    uint64_t expected = 0;
    for (auto _ : state) {
        for (int i = 0; i < kFramesPerIteration; ++i) ::send(out, frame.data(), frame.size(), MSG_NOSIGNAL);
        expected += kFramesPerIteration * frame.size();
        while (read.load(std::memory_order_acquire) < expected) std::this_thread::yield();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFramesPerIteration * state.range(0));
    ::shutdown(out, SHUT_RDWR);
    reader.join();
    ::close(out);
    ::close(in);
    ::close(listenFd);
}
BENCHMARK(BM_RawSocketWrites)->Arg(64)->Arg(16384)->UseRealTime();

void BM_TouchReports(benchmark::State& state) {
    scratchRoot();
    SVDVirtualTouchDevice device(SVVirtualTouchDeviceDescriptor{1920, 1080, false});
    SVHIDTouchEvent event;
    event.finger = 1;
    event.phase = 2;
    uint64_t n = 0;
    for (auto _ : state) {
        event.point.x = static_cast<float>(n % 1920);
        event.point.y = static_cast<float>(n % 1080);
        event.timestamp = ++n;
        benchmark::DoNotOptimize(device.handleTouchEvent(event));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_TouchReports);

void BM_RawReportWrites(benchmark::State& state) {
    std::string path = scratchRoot() + "/raw-reports";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    uint8_t record[10 + 13] = {};
    for (auto _ : state) benchmark::DoNotOptimize(::write(fd, record, sizeof record));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    ::close(fd);
    ::unlink(path.c_str());
}
BENCHMARK(BM_RawReportWrites);

// A remote on a plain loopback socket that counts the frames it reads (or reads nothing).
class CountingRemote {
  public:
    CountingRemote(int fd, bool reads) : fd_(fd) {
        if (reads) reader_ = std::thread([this] { read(); });
    }
    ~CountingRemote() {
        ::shutdown(fd_, SHUT_RDWR);
        if (reader_.joinable()) reader_.join();
        ::close(fd_);
    }
    void send(const std::string& bytes) { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    uint64_t frames() const { return frames_.load(std::memory_order_acquire); }

  private:
    void read() {
        SVProtocolFrameReader reader;
        uint8_t buffer[65536];
        for (;;) {
            ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) return;
            reader.append(buffer, static_cast<size_t>(n));
            SVProtocolMessage m;
            std::string error;
            while (reader.next(m, error) == SVProtocolFrameReader::Result::Message)
                frames_.fetch_add(1, std::memory_order_release);
        }
    }
    int fd_;
    std::atomic<uint64_t> frames_{0};
    std::thread reader_;
};

int connectLoopback(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    return fd;
}

// A blocking connection to the server's streaming service.
int connectLocal(const std::string& path) {
    int fd = platform::tavel::socket::connectTo(path);
    if (fd >= 0) ::fcntl(fd, F_SETFL, 0);
    return fd;
}

void waitForAll(const std::vector<std::unique_ptr<CountingRemote>>& remotes, size_t readers, uint64_t expected) {
    for (size_t i = 0; i < readers; ++i)
        while (remotes[i]->frames() < expected) std::this_thread::yield();
}

// One volume-capabilities change pushed by the daemon's server to N subscribed remotes (the
// last of them never reads), until every reading remote has it.
void BM_StatePushToRemotes(benchmark::State& state) {
    scratchRoot();
    const size_t count = static_cast<size_t>(state.range(0));
    SVDLocalExternalDeviceRemoteServer::Limits limits;
    limits.maxConnectedClients = 128;  // above the daemon's 32, to measure 100
    limits.maxStreamingClients = 128;
    auto server = SVDLocalExternalDeviceRemoteServer::create(nullptr, nullptr, limits);
    server->start();
    std::vector<std::unique_ptr<CountingRemote>> remotes;
    const size_t readers = count > 1 ? count - 1 : count;
    sonivo::protocol::ClientUpdatesConfig config;
    config.set_volume_updates(true);
    SVPairedDevice device;
    device.identifier = "bench";
    device.protocolVersion = 1;
    sonivo::protocol::DeviceInfo info;
    SVPairedDeviceToProtocol(device, info);
    // An introduction that asks no answer (remotes below protocol 1 are turned away), then the
    // subscription.
    const std::string subscribe =
        SVProtocolFrameEncode(SVProtocolMessage(kSVProtocolMessageTypeDeviceInfoUpdate, info, "info")) +
        SVProtocolFrameEncode(SVProtocolMessage(kSVProtocolMessageTypeClientUpdatesConfig, config, "sub"));
    for (size_t i = 0; i < count; ++i) {
        remotes.push_back(std::make_unique<CountingRemote>(connectLocal(server->servicePath()), i < readers));
        remotes.back()->send(subscribe);
    }
    waitForAll(remotes, readers, 1);  // each subscription's answer
    while (server->clients().size() < count) std::this_thread::yield();
    uint64_t expected = 1;
    int32_t capabilities = 0;
    for (auto _ : state) {
        server->didReceiveVolumeControlCapabilitiesChange(*server->stateObserver(), ++capabilities);
        waitForAll(remotes, readers, ++expected);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * readers));
    remotes.clear();
    server->stop();
}
BENCHMARK(BM_StatePushToRemotes)->Arg(1)->Arg(10)->Arg(100)->UseRealTime();

// A remote's message answered on the streaming service, alone (0) and while another local
// process connects and closes on the same service as fast as it can (1): who each connection
// is must cost the streams thread so little that the flood barely slows the remote's answers.
void BM_AnswersDuringAConnectFlood(benchmark::State& state) {
    scratchRoot();
    auto server = SVDLocalExternalDeviceRemoteServer::create(nullptr, nullptr);
    server->start();
    const std::string path = server->servicePath();
    SVPairedDevice device;
    device.identifier = "bench-flood";
    device.protocolVersion = 1;
    sonivo::protocol::DeviceInfo info;
    SVPairedDeviceToProtocol(device, info);
    CountingRemote remote(connectLocal(path), true);
    // An introduction that asks no answer.
    remote.send(SVProtocolFrameEncode(SVProtocolMessage(kSVProtocolMessageTypeDeviceInfoUpdate, info, "info")));
    const std::string ping = SVProtocolFrameEncode(
        SVProtocolMessage(kSVProtocolMessageTypeGenericMessage, sonivo::protocol::GenericMessage(), "ping"));
    std::atomic<bool> flooding{state.range(0) != 0};
    std::atomic<uint64_t> connects{0};
    std::thread flood([&] {
        while (flooding.load(std::memory_order_relaxed)) {
            int fd = connectLocal(path);
            if (fd >= 0) ::close(fd);
            connects.fetch_add(1, std::memory_order_relaxed);
        }
    });
    uint64_t expected = 0;
    for (auto _ : state) {
        remote.send(ping);
        ++expected;
        while (remote.frames() < expected) std::this_thread::yield();
    }
    flooding = false;
    flood.join();
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.counters["connects"] = benchmark::Counter(static_cast<double>(connects.load()), benchmark::Counter::kIsRate);
    server->stop();
}
BENCHMARK(BM_AnswersDuringAConnectFlood)->Arg(0)->Arg(1)->UseRealTime();

// The floor: the same frame written on N raw loopback sockets, until every reader has it.
void BM_RawFrameToSockets(benchmark::State& state) {
    const size_t count = static_cast<size_t>(state.range(0));
    int listenFd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listenFd, 128);
    ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&addr), &len);
    const size_t readers = count > 1 ? count - 1 : count;
    std::vector<std::unique_ptr<CountingRemote>> remotes;
    std::vector<int> senders;
    for (size_t i = 0; i < count; ++i) {
        senders.push_back(connectLoopback(ntohs(addr.sin_port)));
        remotes.push_back(std::make_unique<CountingRemote>(::accept(listenFd, nullptr, nullptr), i < readers));
    }
    sonivo::protocol::VolumeControlAvailability change;
    change.set_capabilities(1);
    const std::string frame =
        SVProtocolFrameEncode(SVProtocolMessage(kSVProtocolMessageTypeVolumeControlAvailability, change));
    uint64_t expected = 0;
    for (auto _ : state) {
        for (int fd : senders) ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        waitForAll(remotes, readers, ++expected);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * readers));
    for (int fd : senders) ::close(fd);
    remotes.clear();
    ::close(listenFd);
}
BENCHMARK(BM_RawFrameToSockets)->Arg(1)->Arg(10)->Arg(100)->UseRealTime();

// The reports file of the HID sink's newest virtual device; "" while there is none.
std::string newestReportsFile() {
    std::error_code ec;
    std::string newest;
    std::filesystem::file_time_type when{};
    for (const auto& d : std::filesystem::directory_iterator(scratchRoot() + "/var/run/hid/devices", ec)) {
        auto time = std::filesystem::last_write_time(d.path(), ec);
        if (!ec && (newest.empty() || time > when)) {
            newest = (d.path() / "reports").string();
            when = time;
        }
    }
    return newest;
}

uintmax_t fileSize(const std::string& path) {
    std::error_code ec;
    auto size = std::filesystem::file_size(path, ec);
    return ec ? 0 : size;
}

// A remote's touch frames: each moves finger 1 somewhere else on the surface.
std::string touchFrames(int count, uint64_t& n) {
    std::string frames;
    for (int i = 0; i < count; ++i) {
        SVHIDTouchEvent event;
        event.finger = 1;
        event.phase = kSVHIDTouchPhaseMoved;
        event.point.x = static_cast<float>(n % 1920);
        event.point.y = static_cast<float>(n % 1080);
        event.timestamp = ++n;
        auto data = SVHIDTouchEventData(event);
        sonivo::protocol::TouchEvent touch;
        touch.set_device_identifier(1);
        touch.set_event(std::string(data.begin(), data.end()));
        frames += SVProtocolFrameEncode(SVProtocolMessage(kSVProtocolMessageTypeTouchEvent, touch));
    }
    return frames;
}

// A remote on the streaming service registers a touch surface and sends touches, until the
// sink holds a report of each.
void BM_RemoteTouchesIntoSink(benchmark::State& state) {
    scratchRoot();
    auto server = SVDLocalExternalDeviceRemoteServer::create(nullptr, nullptr);
    server->start();
    CountingRemote remote(connectLocal(server->servicePath()), true);
    SVPairedDevice device;
    device.identifier = "bench-touch";
    device.protocolVersion = 1;
    sonivo::protocol::DeviceInfo info;
    SVPairedDeviceToProtocol(device, info);
    sonivo::protocol::RegisterHIDDevice hid;
    hid.set_screen_width(1920);
    hid.set_screen_height(1080);
    remote.send(SVProtocolFrameEncode(SVProtocolMessage(kSVProtocolMessageTypeDeviceInfoUpdate, info, "info")) +
                SVProtocolFrameEncode(SVProtocolMessage(kSVProtocolMessageTypeRegisterHIDDevice, hid, "hid")));
    while (remote.frames() < 1) std::this_thread::yield();  // the surface's identifier (1)
    uint64_t n = 0;
    // One report tells the surface's file and the size of each.
    remote.send(touchFrames(1, n));
    std::string reports;
    while (fileSize(reports = newestReportsFile()) == 0) std::this_thread::yield();
    const uintmax_t record = fileSize(reports);
    for (auto _ : state) {
        const uintmax_t want = fileSize(reports) + record * kFramesPerIteration;
        remote.send(touchFrames(kFramesPerIteration, n));
        while (fileSize(reports) < want) std::this_thread::yield();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kFramesPerIteration);
    server->stop();
}
BENCHMARK(BM_RemoteTouchesIntoSink)->UseRealTime();

// The floor: the same touch frames on a raw loopback socket, until a reader has parsed them.
void BM_RawTouchFrames(benchmark::State& state) {
    int listenFd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listenFd, 1);
    ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&addr), &len);
    int out = connectLoopback(ntohs(addr.sin_port));
    CountingRemote reader(::accept(listenFd, nullptr, nullptr), true);
    uint64_t n = 0, expected = 0;
    for (auto _ : state) {
        std::string frames = touchFrames(kFramesPerIteration, n);
        ::send(out, frames.data(), frames.size(), MSG_NOSIGNAL);
        expected += kFramesPerIteration;
        while (reader.frames() < expected) std::this_thread::yield();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kFramesPerIteration);
    ::close(out);
    ::close(listenFd);
}
BENCHMARK(BM_RawTouchFrames)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
