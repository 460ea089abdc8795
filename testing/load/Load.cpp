#include "testing/load/Load.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/tavel/Connection.h"
#include "platform/tavel/Socket.h"
#include "platform/tavel/Wire.h"

namespace zelko::testing::load {

using platform::tavel::Connection;
using platform::tavel::Object;
namespace wire = platform::tavel::wire;
using namespace std::chrono_literals;

void raiseDescriptorLimit() {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
    rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 65536);
    ::setrlimit(RLIMIT_NOFILE, &rl);
}

size_t openDescriptors(pid_t pid) {
    size_t n = 0;
    if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
        ::closedir(d);
    }
    return n;
}

std::map<std::string, std::string> descriptorTargets(pid_t pid) {
    std::map<std::string, std::string> targets;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.') continue;
            char buf[512];
            ssize_t n = ::readlink((dir + "/" + e->d_name).c_str(), buf, sizeof buf);
            targets[e->d_name] = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string("?");
        }
        ::closedir(d);
    }
    return targets;
}

size_t residentBytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
    return 0;
}

namespace {

// Counts replies that are dictionaries; wakes the waiter when `expected` have come.
class Tally {
  public:
    explicit Tally(size_t expected) : expected_(expected) {}
    void reply(const Object& o) {
        std::lock_guard<std::mutex> lock(m_);
        ++answered_;
        served_ += o.isDictionary();
        if (answered_ >= expected_) cv_.notify_all();
    }
    size_t wait(std::chrono::seconds timeout) {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait_for(lock, timeout, [&] { return answered_ >= expected_; });
        return served_;
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    size_t expected_, answered_ = 0, served_ = 0;
};

std::shared_ptr<Connection> client(const std::string& service) {
    auto c = Connection::createServiceConnection(service, platform::queue::Queue::createSerial("load.client"));
    c->setEventHandler([](const Object&) {});
    c->resume();
    return c;
}

// A slow client: its request goes out a few bytes at a time.
struct Slow {
    int fd = -1;
    size_t sent = 0;
};

std::string requestFrame(const Object& request) {
    wire::Encoded enc;
    std::string error;
    if (!wire::encode(request, enc, error)) return {};
    wire::Header h;
    h.kind = wire::Kind::Request;
    h.serial = 1;
    h.bodySize = static_cast<uint32_t>(enc.body.size());
    std::string frame(wire::kHeaderSize, '\0');
    wire::writeHeader(h, reinterpret_cast<uint8_t*>(frame.data()));
    frame.append(enc.body.begin(), enc.body.end());
    return frame;
}

bool replyArrives(int fd) {
    std::string in;
    char buf[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20000) != 1) return false;
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return false;
        in.append(buf, static_cast<size_t>(n));
        wire::Header h;
        std::string error;
        if (in.size() < wire::kHeaderSize) continue;
        if (!wire::readHeader(reinterpret_cast<const uint8_t*>(in.data()), h, error)) return false;
        if (in.size() >= wire::kHeaderSize + h.bodySize) return h.kind == wire::Kind::Reply && h.inReplyTo == 1;
    }
}

// Sends `count` requests without reading anything, until the daemon stops taking them (the
// socket stays full); returns the whole requests that went out.
size_t sendWithoutReading(int fd, const std::string& frame, size_t count) {
    constexpr size_t kBatch = 512;
    std::string batch;
    for (size_t i = 0; i < kBatch; ++i) batch += frame;
    const size_t total = count * frame.size();
    size_t sent = 0;
    while (sent < total) {
        const size_t at = sent % batch.size();
        const size_t n = std::min(batch.size() - at, total - sent);
        ssize_t k = ::send(fd, batch.data() + at, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (k > 0) {
            sent += static_cast<size_t>(k);
            continue;
        }
        if (k < 0 && errno == EINTR) continue;
        pollfd p{fd, POLLOUT, 0};
        // A second without room: the daemon reads no more of it.
        if (k < 0 && errno == EAGAIN && ::poll(&p, 1, 1000) == 1) continue;
        break;
    }
    return sent / frame.size();
}

}  // namespace

Report run(const std::string& service, const Object& request, pid_t daemon, const Options& options) {
    Report r;
    // A daemon just up may still be opening what it keeps: the baseline is a count that held
    // still for a while.
    r.baselineDescriptors = openDescriptors(daemon);
    for (int i = 0, still = 0; i < 200 && still < 10; ++i) {
        std::this_thread::sleep_for(10ms);
        const size_t n = openDescriptors(daemon);
        still = n == r.baselineDescriptors ? still + 1 : 0;
        r.baselineDescriptors = n;
    }
    const auto baselineTargets = descriptorTargets(daemon);
    r.baselineResident = residentBytes(daemon);
    std::atomic<bool> sampling{true};
    std::thread sampler([&] {
        while (sampling) {
            r.peakDescriptors = std::max(r.peakDescriptors, openDescriptors(daemon));
            r.peakResident = std::max(r.peakResident, residentBytes(daemon));
            std::this_thread::sleep_for(10ms);
        }
    });

    const std::string frame = requestFrame(request);
    // The client that never reads stays connected, its answers unread, through the rest.
    int unread = platform::tavel::socket::connectTo(platform::tavel::socket::servicePath(service));
    if (unread >= 0 && options.unreadRequests) r.unreadSent = sendWithoutReading(unread, frame, options.unreadRequests);

    // Slow clients trickle their requests while the rest goes on.
    std::vector<Slow> slow(options.slowClients);
    for (auto& s : slow) {
        s.fd = platform::tavel::socket::connectTo(platform::tavel::socket::servicePath(service));
        if (s.fd >= 0) ::fcntl(s.fd, F_SETFL, ::fcntl(s.fd, F_GETFL) & ~O_NONBLOCK);
    }
    std::thread trickle([&] {
        const size_t piece = std::max<size_t>(1, frame.size() / 8);
        for (bool more = true; more;) {
            more = false;
            for (auto& s : slow) {
                if (s.fd < 0 || s.sent >= frame.size()) continue;
                size_t n = std::min(piece, frame.size() - s.sent);
                if (::send(s.fd, frame.data() + s.sent, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) {
                    ::close(s.fd);
                    s.fd = -1;
                    continue;
                }
                s.sent += n;
                more = more || s.sent < frame.size();
            }
            std::this_thread::sleep_for(50ms);
        }
    });

    {
        // Many clients at once, each with one request in flight.
        std::vector<std::shared_ptr<Connection>> clients;
        auto tally = std::make_shared<Tally>(options.concurrentClients);
        for (size_t i = 0; i < options.concurrentClients; ++i) clients.push_back(client(service));
        for (auto& c : clients) c->sendWithReply(request, nullptr, [tally](const Object& o) { tally->reply(o); });
        r.concurrentServed = tally->wait(30s);
        for (auto& c : clients) c->cancel();
    }
    {
        // One connection, every request sent before the first answer is read.
        auto c = client(service);
        auto tally = std::make_shared<Tally>(options.floodRequests);
        for (size_t i = 0; i < options.floodRequests; ++i)
            c->sendWithReply(request, nullptr, [tally](const Object& o) { tally->reply(o); });
        r.floodServed = tally->wait(30s);
        c->cancel();
    }
    trickle.join();
    for (auto& s : slow) {
        if (s.fd < 0) continue;
        r.slowServed += replyArrives(s.fd);
        ::close(s.fd);
    }
    if (unread >= 0) ::close(unread);
    // Whatever the clients cost the daemon goes with them.
    // (a loaded machine can take its time closing hundreds of connections)
    for (int i = 0; i < 1000; ++i) {
        r.finalDescriptors = openDescriptors(daemon);
        if (r.finalDescriptors <= r.baselineDescriptors) break;
        std::this_thread::sleep_for(10ms);
    }
    if (r.finalDescriptors > r.baselineDescriptors)
        for (const auto& [fd, target] : descriptorTargets(daemon)) {
            auto was = baselineTargets.find(fd);
            if (was == baselineTargets.end() || was->second != target)
                r.keptDescriptors += (r.keptDescriptors.empty() ? "" : ", ") + fd + " -> " + target;
        }
    sampling = false;
    sampler.join();
    r.finalResident = residentBytes(daemon);
    return r;
}

}  // namespace zelko::testing::load
