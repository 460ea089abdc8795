#include "platform/kdriver/HciService.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/kdriver/DeviceTree.h"

namespace platform::kdriver {

namespace {

// Linux HCI user channel (linux/bluetooth/hci_sock.h; not every system installs the header).
constexpr int kAfBluetooth = 31;
constexpr int kBtProtoHci = 1;
constexpr unsigned short kHciChannelUser = 1;
struct SockaddrHci {
    sa_family_t family;
    unsigned short dev;
    unsigned short channel;
};

struct PipeConfig {
    int32_t itemSize = 0, itemCount = 0;
};

// Where each received packet type goes: events 5, ACL 7, SCO 9, debug data 8, the rest 6.
int pipeFor(uint8_t type) {
    switch (type) {
        case 4:
            return 5;
        case 2:
            return 7;
        case 3:
            return 9;
        case 7:
            return 8;
        default:
            return 6;
    }
}

class Service {
  public:
    kd_return_t open();
    kd_return_t close();
    kd_return_t write(const PipeDescriptor* d, size_t n, PipeResult* r);
    kd_return_t read(const PipeDescriptor* d, size_t n, PipeResult* r);
    kd_return_t transportReset();
    bool isOpen() {
        std::lock_guard<std::mutex> l(m_);
        return open_;
    }

  private:
    bool loadConfig();
    int connectBackend();
    void rxLoop(int fd, int wake);
    void stopBackend();
    bool sendAll(const uint8_t* p, size_t n);

    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
    bool offline_ = false;
    int fd_ = -1;
    int wake_ = -1;
    std::thread rx_;
    PipeConfig pipes_[kNumPipes];
    std::deque<std::vector<uint8_t>> queued_[kNumPipes];  // whole H4 packets per receive pipe
    uint8_t rxSeq_[kNumPipes] = {};
    uint64_t generation_ = 0;
};

Service& service() {
    static Service* s = new Service;  // lives as long as threads may use it
    return *s;
}

bool Service::loadConfig() {
    std::optional<Value> v = serviceProperty(kHciServiceName, "pipes");
    if (!v || !v->isDictionary()) return false;
    const auto* d = v->asDictionary();
    for (int i = 0; i < kNumPipes; ++i) {
        auto it = d->find("pipe" + std::to_string(i));
        if (it == d->end() || !it->second.isDictionary()) return false;
        const auto* p = it->second.asDictionary();
        auto s = p->find("item_size"), c = p->find("item_count");
        if (s == p->end() || c == p->end() || !s->second.isInteger() || !c->second.isInteger()) return false;
        pipes_[i].itemSize = (int32_t)s->second.asInt().value_or(0);
        pipes_[i].itemCount = (int32_t)c->second.asInt().value_or(0);
        if (pipes_[i].itemSize < 5 || pipes_[i].itemCount < 1) return false;
    }
    return true;
}

int Service::connectBackend() {
    if (std::optional<uint32_t> index = nodePropertyU32(kHciServiceName, "controller-index")) {
        int fd = ::socket(kAfBluetooth, SOCK_RAW | SOCK_CLOEXEC, kBtProtoHci);
        if (fd < 0) return -1;
        SockaddrHci a = {kAfBluetooth, (unsigned short)*index, kHciChannelUser};
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
    std::optional<Value> path = serviceProperty(kHciServiceName, "virtual-controller");
    if (!path || !path->isString()) return -1;
    const std::string* p = path->asString();
    sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    if (!p || p->size() >= sizeof a.sun_path) return -1;
    std::memcpy(a.sun_path, p->data(), p->size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

kd_return_t Service::open() {
    std::unique_lock<std::mutex> l(m_);
    if (open_) return kKDReturnSuccess;
    if (!loadConfig()) return kKDReturnNotReadable;
    int fd = connectBackend();
    if (fd < 0) return kKDReturnOffline;
    int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        ::close(fd);
        return kKDReturnNoMemory;
    }
    fd_ = fd;
    wake_ = wake;
    open_ = true;
    offline_ = false;
    for (auto& q : queued_) q.clear();
    std::memset(rxSeq_, 0, sizeof rxSeq_);
    ++generation_;
    rx_ = std::thread([this, fd, wake] { rxLoop(fd, wake); });
    return kKDReturnSuccess;
}

void Service::stopBackend() {
    // Called with m_ held; gives it up while the thread ends.
    if (wake_ >= 0) {
        uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
    }
    std::thread t = std::move(rx_);
    m_.unlock();
    if (t.joinable()) t.join();
    m_.lock();
    if (fd_ >= 0) ::close(fd_);
    if (wake_ >= 0) ::close(wake_);
    fd_ = wake_ = -1;
}

kd_return_t Service::close() {
    std::unique_lock<std::mutex> l(m_);
    if (!open_) return kKDReturnNotOpen;
    open_ = false;
    stopBackend();
    cv_.notify_all();
    return kKDReturnSuccess;
}

kd_return_t Service::transportReset() {
    std::unique_lock<std::mutex> l(m_);
    if (!open_) return kKDReturnNotOpen;
    stopBackend();
    int fd = connectBackend();
    if (fd < 0) {
        offline_ = true;
        cv_.notify_all();
        return kKDReturnOffline;
    }
    fd_ = fd;
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    for (auto& q : queued_) q.clear();
    std::memset(rxSeq_, 0, sizeof rxSeq_);
    int wake = wake_;
    rx_ = std::thread([this, fd, wake] { rxLoop(fd, wake); });
    return kKDReturnSuccess;
}

void Service::rxLoop(int fd, int wake) {
    std::vector<uint8_t> stream;
    uint8_t buf[4096];
    for (;;) {
        pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (p[1].revents) return;
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        stream.insert(stream.end(), buf, buf + n);
        // Whole H4 packets out of the stream.
        size_t at = 0;
        std::lock_guard<std::mutex> l(m_);
        for (;;) {
            if (stream.size() - at < 1) break;
            uint8_t type = stream[at];
            size_t header = type == 4 ? 2 : type == 2 ? 4 : (type == 1 || type == 3) ? 3 : 0;
            if (!header) {
                offline_ = true;  // the controller speaks no H4: nothing more can be read
                break;
            }
            if (stream.size() - at < 1 + header) break;
            const uint8_t* h = &stream[at + 1];
            size_t payload = type == 4 ? h[1] : type == 2 ? (size_t)(h[2] | h[3] << 8) : h[2];
            if (stream.size() - at < 1 + header + payload) break;
            queued_[pipeFor(type)].emplace_back(stream.begin() + (long)at,
                                                stream.begin() + (long)(at + 1 + header + payload));
            at += 1 + header + payload;
        }
        stream.erase(stream.begin(), stream.begin() + (long)at);
        cv_.notify_all();
        if (offline_) return;
    }
    std::lock_guard<std::mutex> l(m_);
    offline_ = true;
    cv_.notify_all();
}

bool Service::sendAll(const uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::send(fd_, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= (size_t)w;
    }
    return true;
}

kd_return_t Service::write(const PipeDescriptor* d, size_t n, PipeResult* r) {
    std::lock_guard<std::mutex> l(m_);
    if (!open_) return kKDReturnNotOpen;
    for (size_t i = 0; i < n; ++i) {
        r[i] = {0, kKDReturnSuccess};
        if (d[i].pipe > 4 || !d[i].address) {
            r[i].status = kKDReturnBadArgument;
            continue;
        }
        const PipeConfig& cfg = pipes_[d[i].pipe];
        const uint8_t* p = reinterpret_cast<const uint8_t*>((uintptr_t)d[i].address);
        size_t left = d[i].byteCount;
        for (uint32_t k = 0; k < d[i].count; ++k) {
            if (left < 4) {
                r[i].status = kKDReturnBadArgument;
                break;
            }
            size_t len = (size_t)(p[0] | p[1] << 8);
            // Every item fits its slot and carries at least its type byte.
            if (len == 0 || len > left - 4 || len > (size_t)cfg.itemSize) {
                r[i].status = kKDReturnBadArgument;
                break;
            }
            if (offline_ || !sendAll(p + 4, len)) {
                r[i].status = kKDReturnIOError;
                break;
            }
            ++r[i].items;
            p += 4 + len;
            left -= 4 + len;
        }
    }
    return kKDReturnSuccess;
}

kd_return_t Service::read(const PipeDescriptor* d, size_t n, PipeResult* r) {
    std::unique_lock<std::mutex> l(m_);
    uint64_t gen = generation_;
    auto anything = [&] {
        if (!open_ || offline_ || generation_ != gen) return true;
        for (size_t i = 0; i < n; ++i) {
            if (d[i].pipe < kNumPipes && !queued_[d[i].pipe].empty()) return true;
        }
        return false;
    };
    cv_.wait(l, anything);
    if (!open_ || generation_ != gen) return kKDReturnNotOpen;
    bool any = false;
    for (size_t i = 0; i < n; ++i) {
        r[i] = {0, kKDReturnSuccess};
        if (d[i].pipe < 5 || d[i].pipe >= kNumPipes || !d[i].address) {
            r[i].status = kKDReturnBadArgument;
            continue;
        }
        auto& q = queued_[d[i].pipe];
        if (q.empty()) {
            r[i].status = kKDReturnNotFound;
            continue;
        }
        uint8_t* out = reinterpret_cast<uint8_t*>((uintptr_t)d[i].address);
        size_t room = d[i].byteCount;
        size_t slot = (size_t)pipes_[d[i].pipe].itemSize;
        while (!q.empty() && r[i].items < d[i].count) {
            const std::vector<uint8_t>& pkt = q.front();
            if (pkt.size() > slot) {  // cannot be carried: dropped as the driver would
                q.pop_front();
                continue;
            }
            if (pkt.size() + 4 > room) break;
            out[0] = (uint8_t)pkt.size();
            out[1] = (uint8_t)(pkt.size() >> 8);
            out[2] = rxSeq_[d[i].pipe]++;
            out[3] = 0;
            std::memcpy(out + 4, pkt.data(), pkt.size());
            out += 4 + pkt.size();
            room -= 4 + pkt.size();
            ++r[i].items;
            q.pop_front();
            any = true;
        }
    }
    if (!any && offline_) return kKDReturnOffline;
    return kKDReturnSuccess;
}

}  // namespace

const char* kdReturnName(kd_return_t code) {
    switch (code) {
        case kKDReturnSuccess:
            return "kKDReturnSuccess";
        case KERN_FAILURE:
            return "KERN_FAILURE";
        case kKDReturnNoMemory:
            return "kKDReturnNoMemory";
        case kKDReturnBadArgument:
            return "kKDReturnBadArgument";
        case kKDReturnIOError:
            return "kKDReturnIOError";
        case kKDReturnNotOpen:
            return "kKDReturnNotOpen";
        case kKDReturnNotReadable:
            return "kKDReturnNotReadable";
        case kKDReturnNotWritable:
            return "kKDReturnNotWritable";
        case kKDReturnOffline:
            return "kKDReturnOffline";
        case kKDReturnNoSpace:
            return "kKDReturnNoSpace";
        case kKDReturnDeviceError:
            return "kKDReturnDeviceError";
        case kKDReturnAborted:
            return "kKDReturnAborted";
        case kKDReturnNotFound:
            return "kKDReturnNotFound";
        default:
            return "UNKNOWN";
    }
}

std::optional<platform::Value> serviceProperty(const char* s, const char* property) {
    return nodeProperty(s, property);
}

bool serviceExists(const char* s) {
    return nodeProperty(s, "pipes").has_value();
}

kd_return_t KDServiceOpen(const char* s, uint32_t type, kd_connect_t* connection) {
    if (!s || std::strcmp(s, kHciServiceName) != 0 || type != 0) return kKDReturnBadArgument;
    if (!serviceExists(s)) return kKDReturnNotFound;
    *connection = 1;
    return kKDReturnSuccess;
}

kd_return_t KDServiceClose(kd_connect_t connection) {
    if (connection != 1) return kKDReturnBadArgument;
    if (service().isOpen()) service().close();
    return kKDReturnSuccess;
}

kd_return_t KDConnectCallMethod(kd_connect_t connection, uint32_t selector, const void* in, size_t inSize,
                                void* out, size_t* outSize) {
    if (connection != 1) return kKDReturnNotOpen;
    switch (selector) {
        case kMethodOpen:
            return service().open();
        case kMethodClose:
            return service().close();
        case kMethodTransportReset:
            return service().transportReset();
        case kMethodWrite:
        case kMethodRead: {
            size_t n = inSize / sizeof(PipeDescriptor);
            if (!in || !out || !outSize || inSize % sizeof(PipeDescriptor) ||
                *outSize < n * sizeof(PipeResult))
                return kKDReturnBadArgument;
            *outSize = n * sizeof(PipeResult);
            const auto* d = static_cast<const PipeDescriptor*>(in);
            auto* r = static_cast<PipeResult*>(out);
            return selector == kMethodWrite ? service().write(d, n, r) : service().read(d, n, r);
        }
        default:
            return kKDReturnBadArgument;
    }
}

}  // namespace platform::kdriver
