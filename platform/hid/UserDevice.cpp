#include "platform/hid/UserDevice.h"

#include <fcntl.h>
#include <linux/input.h>
#include <linux/uhid.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/log/Log.h"
#include "platform/paths/paths.h"

namespace platform::hid {

namespace {

platform::log::Log* userDeviceLog() {
    static platform::log::Log* log = platform::log::create("com.zelko.hid", "userdevice");
    return log;
}

constexpr const char* kSocketFolder = "/var/run/hid/uhid";

std::optional<ReportKind> kindFromUhid(uint8_t rtype) {
    switch (rtype) {
        case UHID_FEATURE_REPORT:
            return ReportKind::Feature;
        case UHID_OUTPUT_REPORT:
            return ReportKind::Output;
        case UHID_INPUT_REPORT:
            return ReportKind::Input;
        default:
            return std::nullopt;
    }
}

std::string socketName(const std::string& serial) {
    std::string name;
    for (char c : serial)
        if (std::isxdigit(static_cast<unsigned char>(c))) name.push_back(static_cast<char>(std::tolower(c)));
    return name.empty() ? "device" : name.substr(0, 64);
}

void copyText(uint8_t* to, size_t capacity, const std::string& text) {
    std::memcpy(to, text.data(), std::min(text.size(), capacity - 1));
}

}  // namespace

std::optional<ReportRequest> parseUhidEvent(const uint8_t* bytes, size_t size) {
    if (!bytes || size < sizeof(uint32_t)) return std::nullopt;
    uhid_event ev{};
    std::memcpy(&ev, bytes, std::min(size, sizeof ev));
    const size_t body = size - sizeof(uint32_t);
    ReportRequest r;
    switch (ev.type) {
        case UHID_GET_REPORT: {
            if (body < sizeof ev.u.get_report) return std::nullopt;
            auto kind = kindFromUhid(ev.u.get_report.rtype);
            if (!kind) return std::nullopt;
            r.type = ReportRequest::Type::GetReport;
            r.id = ev.u.get_report.id;
            r.kind = *kind;
            r.reportId = ev.u.get_report.rnum;
            return r;
        }
        case UHID_SET_REPORT: {
            constexpr size_t head = offsetof(uhid_set_report_req, data);
            if (body < head) return std::nullopt;
            auto kind = kindFromUhid(ev.u.set_report.rtype);
            uint16_t n = ev.u.set_report.size;
            if (!kind || n > UHID_DATA_MAX || body < head + n) return std::nullopt;
            r.type = ReportRequest::Type::SetReport;
            r.id = ev.u.set_report.id;
            r.kind = *kind;
            r.reportId = ev.u.set_report.rnum;
            r.data.assign(ev.u.set_report.data, ev.u.set_report.data + n);
            return r;
        }
        case UHID_OUTPUT: {
            if (body < sizeof ev.u.output) return std::nullopt;
            auto kind = kindFromUhid(ev.u.output.rtype);
            uint16_t n = ev.u.output.size;
            if (!kind || n == 0 || n > UHID_DATA_MAX) return std::nullopt;
            r.type = ReportRequest::Type::Output;
            r.kind = *kind;
            // Numbered reports carry their id in the first byte.
            r.reportId = ev.u.output.data[0];
            r.data.assign(ev.u.output.data, ev.u.output.data + n);
            return r;
        }
        default:
            return std::nullopt;
    }
}

std::unique_ptr<UserDevice> UserDevice::create(const platform::Value& properties, std::string* error) {
    auto fail = [&](const std::string& why) -> std::unique_ptr<UserDevice> {
        if (error) *error = why;
        return nullptr;
    };
    if (!properties.isDictionary()) return fail("properties are not a dictionary");
    const platform::Value::Data* descriptor = properties.getData("ReportDescriptor");
    if (!descriptor || descriptor->empty()) return fail("no report descriptor");
    if (descriptor->size() > kMaxReportDescriptorSize) return fail("report descriptor too large");
    auto number = [&](const char* key) -> uint32_t {
        auto v = properties.getUInt(key);
        return v && *v <= 0xFFFF ? static_cast<uint32_t>(*v) : 0;
    };
    auto text = [&](const char* key, const char* fallback) {
        const std::string* s = properties.getString(key);
        return s ? *s : std::string(fallback);
    };
    const std::string serial = text("SerialNumber", "");

    std::unique_ptr<UserDevice> device(new UserDevice());
    device->createEvent_.assign(sizeof(uhid_event), 0);
    auto* ev = reinterpret_cast<uhid_event*>(device->createEvent_.data());
    ev->type = UHID_CREATE2;
    copyText(ev->u.create2.name, sizeof ev->u.create2.name, text("Product", "Bluetooth HID device"));
    copyText(ev->u.create2.uniq, sizeof ev->u.create2.uniq, serial);
    ev->u.create2.rd_size = static_cast<uint16_t>(descriptor->size());
    std::memcpy(ev->u.create2.rd_data, descriptor->data(), descriptor->size());
    ev->u.create2.bus = BUS_BLUETOOTH;
    ev->u.create2.vendor = number("VendorID");
    ev->u.create2.product = number("ProductID");
    ev->u.create2.version = number("VersionNumber");

    device->wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (device->wake_ < 0) return fail("no eventfd (errno " + std::to_string(errno) + ")");

    std::string uhidPath = platform::paths::resolve("/dev/uhid");
    if (::access(uhidPath.c_str(), W_OK) == 0) {
        int fd = ::open(uhidPath.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) return fail("uhid not opened (errno " + std::to_string(errno) + ")");
        device->uhid_ = fd;
        if (!device->sendTo(fd, device->createEvent_.data()))
            return fail("uhid device not created (errno " + std::to_string(errno) + ")");
        return device;
    }

    std::string folder = platform::paths::resolve(kSocketFolder);
    if (!platform::paths::makeDirectories(folder, 0700)) return fail("no socket folder " + folder);
    // An existing folder keeps its mode otherwise; the sockets below it carry keystrokes.
    ::chmod(folder.c_str(), 0700);
    std::string path = folder + "/" + socketName(serial);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return fail("socket path too long: " + path);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return fail("no socket (errno " + std::to_string(errno) + ")");
    device->listener_ = fd;
    ::unlink(path.c_str());
    mode_t old = ::umask(0077);
    int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::umask(old);
    if (bound != 0 || ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 4) != 0)
        return fail("socket " + path + " not bound (errno " + std::to_string(errno) + ")");
    device->socketPath_ = path;
    return device;
}

UserDevice::~UserDevice() {
    unschedule();
    std::lock_guard<std::mutex> lock(mutex_);
    uhid_event ev{};
    ev.type = UHID_DESTROY;
    if (uhid_ >= 0) {
        sendTo(uhid_, &ev);
        ::close(uhid_);
    }
    for (int r : readers_) {
        sendTo(r, &ev);
        ::close(r);
    }
    if (listener_ >= 0) ::close(listener_);
    if (!socketPath_.empty()) ::unlink(socketPath_.c_str());
    if (wake_ >= 0) ::close(wake_);
}

bool UserDevice::sendTo(int fd, const void* event) {
    // One event per packet (socket) or per write (uhid): a short write is a failure either way.
    ssize_t n;
    do {
        n = ::send(fd, event, sizeof(uhid_event), MSG_NOSIGNAL);
        if (n < 0 && errno == ENOTSOCK) n = ::write(fd, event, sizeof(uhid_event));
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(sizeof(uhid_event));
}

void UserDevice::schedule(std::function<void(ReportRequest)> handler) {
    if (thread_.joinable()) return;
    handler_ = std::move(handler);
    uint64_t drain = 0;
    while (::read(wake_, &drain, sizeof drain) > 0) {
    }
    thread_ = std::thread([this] { run(); });
}

void UserDevice::unschedule() {
    if (!thread_.joinable()) return;
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
        return;
    }
    thread_.join();
}

void UserDevice::acceptReader() {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!sendTo(fd, createEvent_.data())) {
        ::close(fd);
        return;
    }
    readers_.push_back(fd);
}

void UserDevice::dropReader(int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::erase(readers_, fd);
    std::erase_if(requesters_, [fd](const auto& entry) { return entry.second.first == fd; });
    ::close(fd);
}

void UserDevice::run() {
    std::vector<uint8_t> buffer(sizeof(uhid_event));
    for (;;) {
        std::vector<pollfd> fds{{wake_, POLLIN, 0}};
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (uhid_ >= 0) fds.push_back({uhid_, POLLIN, 0});
            if (listener_ >= 0) fds.push_back({listener_, POLLIN, 0});
            for (int r : readers_) fds.push_back({r, POLLIN, 0});
        }
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            platform::log::logError(userDeviceLog(), "HID user device poll failed (errno %d)", errno);
            return;
        }
        if (fds[0].revents) return;
        for (size_t i = 1; i < fds.size(); ++i) {
            if (!fds[i].revents) continue;
            int fd = fds[i].fd;
            if (fd == listener_) {
                acceptReader();
                continue;
            }
            ssize_t n = ::read(fd, buffer.data(), buffer.size());
            if (n <= 0 && fd != uhid_) {
                if (n == 0 || (errno != EINTR && errno != EAGAIN)) dropReader(fd);
                continue;
            }
            if (n <= 0) continue;
            auto request = parseUhidEvent(buffer.data(), static_cast<size_t>(n));
            if (!request) continue;
            if (fd != uhid_ && request->type != ReportRequest::Type::Output) {
                // Readers pick their own ids; ours keep two readers' requests apart.
                std::lock_guard<std::mutex> lock(mutex_);
                uint32_t id = nextRequestId_++;
                requesters_[id] = {fd, request->id};
                request->id = id;
            }
            if (handler_) handler_(std::move(*request));
        }
    }
}

int UserDevice::handleReport(const uint8_t* bytes, size_t size) {
    if (!bytes || size == 0 || size > kMaxReportSize) return EINVAL;
    uhid_event ev{};
    ev.type = UHID_INPUT2;
    ev.u.input2.size = static_cast<uint16_t>(size);
    std::memcpy(ev.u.input2.data, bytes, size);
    std::lock_guard<std::mutex> lock(mutex_);
    if (uhid_ >= 0) return sendTo(uhid_, &ev) ? 0 : (errno ? errno : EIO);
    // Like the kernel without a hidraw reader: a report nobody reads is dropped.
    for (int r : readers_) sendTo(r, &ev);
    return 0;
}

void UserDevice::replyGetReport(uint32_t id, int err, const uint8_t* bytes, size_t size) {
    uhid_event ev{};
    ev.type = UHID_GET_REPORT_REPLY;
    ev.u.get_report_reply.err = static_cast<uint16_t>(err);
    if (err == 0 && bytes) {
        size = std::min(size, sizeof ev.u.get_report_reply.data);
        ev.u.get_report_reply.size = static_cast<uint16_t>(size);
        std::memcpy(ev.u.get_report_reply.data, bytes, size);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (uhid_ >= 0) {
        ev.u.get_report_reply.id = id;
        sendTo(uhid_, &ev);
        return;
    }
    auto it = requesters_.find(id);
    if (it == requesters_.end()) return;
    ev.u.get_report_reply.id = it->second.second;
    sendTo(it->second.first, &ev);
    requesters_.erase(it);
}

void UserDevice::replySetReport(uint32_t id, int err) {
    uhid_event ev{};
    ev.type = UHID_SET_REPORT_REPLY;
    ev.u.set_report_reply.err = static_cast<uint16_t>(err);
    std::lock_guard<std::mutex> lock(mutex_);
    if (uhid_ >= 0) {
        ev.u.set_report_reply.id = id;
        sendTo(uhid_, &ev);
        return;
    }
    auto it = requesters_.find(id);
    if (it == requesters_.end()) return;
    ev.u.set_report_reply.id = it->second.second;
    sendTo(it->second.first, &ev);
    requesters_.erase(it);
}

}  // namespace platform::hid

namespace platform::hid {

namespace {

uint8_t uhidKind(ReportKind kind) {
    switch (kind) {
        case ReportKind::Feature:
            return UHID_FEATURE_REPORT;
        case ReportKind::Output:
            return UHID_OUTPUT_REPORT;
        case ReportKind::Input:
            break;
    }
    return UHID_INPUT_REPORT;
}

}  // namespace

std::unique_ptr<UserDeviceReader> UserDeviceReader::connect(const std::string& socketPath,
                                                            std::string* error) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (socketPath.size() >= sizeof addr.sun_path) {
        if (error) *error = "socket path too long";
        return nullptr;
    }
    std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
    std::unique_ptr<UserDeviceReader> reader(new UserDeviceReader());
    reader->fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (reader->fd_ < 0 || ::connect(reader->fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (error) *error = socketPath + ": " + std::strerror(errno);
        return nullptr;
    }
    return reader;
}

UserDeviceReader::~UserDeviceReader() {
    if (fd_ >= 0) ::close(fd_);
}

bool UserDeviceReader::send(const uhid_event& event) {
    return ::send(fd_, &event, sizeof event, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof event);
}

bool UserDeviceReader::next(uhid_event& event, int timeoutMs) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return false;
    event = uhid_event{};
    ssize_t n = ::recv(fd_, &event, sizeof event, 0);
    return n >= static_cast<ssize_t>(sizeof(uint32_t)) && event.type != UHID_DESTROY;
}

bool UserDeviceReader::readCreate(std::vector<uint8_t>& descriptor, std::string& name, std::string& uniq,
                                  int timeoutMs) {
    auto ev = std::make_unique<uhid_event>();
    if (!next(*ev, timeoutMs) || ev->type != UHID_CREATE2) return false;
    const auto& c = ev->u.create2;
    descriptor.assign(c.rd_data, c.rd_data + std::min<size_t>(c.rd_size, sizeof c.rd_data));
    name.assign(reinterpret_cast<const char*>(c.name),
                strnlen(reinterpret_cast<const char*>(c.name), sizeof c.name));
    uniq.assign(reinterpret_cast<const char*>(c.uniq),
                strnlen(reinterpret_cast<const char*>(c.uniq), sizeof c.uniq));
    return true;
}

bool UserDeviceReader::readInput(std::vector<uint8_t>& report, int timeoutMs) {
    auto ev = std::make_unique<uhid_event>();
    while (next(*ev, timeoutMs)) {
        if (ev->type != UHID_INPUT2) continue;
        report.assign(ev->u.input2.data,
                      ev->u.input2.data + std::min<size_t>(ev->u.input2.size, UHID_DATA_MAX));
        return true;
    }
    return false;
}

bool UserDeviceReader::getReport(ReportKind kind, uint8_t reportId, std::vector<uint8_t>& data, int& err,
                                 int timeoutMs) {
    auto ev = std::make_unique<uhid_event>();
    ev->type = UHID_GET_REPORT;
    const uint32_t id = nextId_++;
    ev->u.get_report.id = id;
    ev->u.get_report.rnum = reportId;
    ev->u.get_report.rtype = uhidKind(kind);
    if (!send(*ev)) return false;
    while (next(*ev, timeoutMs)) {
        if (ev->type != UHID_GET_REPORT_REPLY || ev->u.get_report_reply.id != id) continue;
        err = ev->u.get_report_reply.err;
        const auto& r = ev->u.get_report_reply;
        data.assign(r.data, r.data + std::min<size_t>(r.size, UHID_DATA_MAX));
        return true;
    }
    return false;
}

bool UserDeviceReader::setReport(ReportKind kind, uint8_t reportId, const std::vector<uint8_t>& data,
                                 int& err, int timeoutMs) {
    if (data.size() > UHID_DATA_MAX) return false;
    auto ev = std::make_unique<uhid_event>();
    ev->type = UHID_SET_REPORT;
    const uint32_t id = nextId_++;
    ev->u.set_report.id = id;
    ev->u.set_report.rnum = reportId;
    ev->u.set_report.rtype = uhidKind(kind);
    ev->u.set_report.size = static_cast<uint16_t>(data.size());
    std::copy(data.begin(), data.end(), ev->u.set_report.data);
    if (!send(*ev)) return false;
    while (next(*ev, timeoutMs)) {
        if (ev->type != UHID_SET_REPORT_REPLY || ev->u.set_report_reply.id != id) continue;
        err = ev->u.set_report_reply.err;
        return true;
    }
    return false;
}

bool UserDeviceReader::output(const std::vector<uint8_t>& data) {
    if (data.empty() || data.size() > UHID_DATA_MAX) return false;
    auto ev = std::make_unique<uhid_event>();
    ev->type = UHID_OUTPUT;
    ev->u.output.rtype = UHID_OUTPUT_REPORT;
    ev->u.output.size = static_cast<uint16_t>(data.size());
    std::copy(data.begin(), data.end(), ev->u.output.data);
    return send(*ev);
}

}  // namespace platform::hid
