#include "platform/hid/HID.h"

#include <fcntl.h>
#include <linux/uhid.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iterator>

#include "platform/log/Log.h"
#include "platform/paths/paths.h"

namespace platform::hid {

namespace {

platform::log::Log* hidLog() {
    static platform::log::Log* log = platform::log::create("com.zelko.hid", "events");
    return log;
}

constexpr const char* kSinkFolder = "/var/run/hid";

std::string sinkFile(const std::string& name) {
    return platform::paths::resolve(std::string(kSinkFolder) + "/" + name);
}

bool writeAll(int fd, const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// One whole line per write with O_APPEND, so lines of several processes never interleave.
bool appendLine(const std::string& path, const std::string& line) {
    platform::paths::makeDirectories(path.substr(0, path.rfind('/')), 0755);
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    std::string text = line + "\n";
    bool ok = writeAll(fd, text.data(), text.size());
    ::close(fd);
    return ok;
}

// A kernel interface below the root, when this process may write it.
int openDevice(const char* systemPath) {
    std::string path = platform::paths::resolve(systemPath);
    if (::access(path.c_str(), W_OK) != 0) return -1;
    return ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
}

// HID usages (page << 16 | usage) that the uinput keyboard can press, with their Linux keys.
struct KeyMapping {
    uint32_t hidUsage;
    uint16_t key;
};
constexpr KeyMapping kKeys[] = {
    {0x070028, KEY_ENTER},     {0x070029, KEY_ESC},       {0x07002A, KEY_BACKSPACE},
    {0x07002B, KEY_TAB},       {0x07002C, KEY_SPACE},     {0x07004F, KEY_RIGHT},
    {0x070050, KEY_LEFT},      {0x070051, KEY_DOWN},      {0x070052, KEY_UP},
    {0x07009C, KEY_CLEAR},     {0x0C0040, KEY_MENU},      {0x0C00B5, KEY_NEXTSONG},
    {0x0C00B6, KEY_PREVIOUSSONG}, {0x0C00CD, KEY_PLAYPAUSE}, {0x0C00E2, KEY_MUTE},
    {0x0C00E9, KEY_VOLUMEUP},  {0x0C00EA, KEY_VOLUMEDOWN}, {0x0C0223, KEY_HOMEPAGE},
    {0x0C0224, KEY_BACK},
};

int linuxKey(uint32_t page, uint32_t usage) {
    if (page > 0xFFFF || usage > 0xFFFF) return -1;
    uint32_t code = page << 16 | usage;
    for (const auto& k : kKeys)
        if (k.hidUsage == code) return k.key;
    return -1;
}

int createKeyboard() {
    int fd = openDevice("/dev/uinput");
    if (fd < 0) return -1;
    bool ok = ::ioctl(fd, UI_SET_EVBIT, EV_KEY) == 0;
    for (const auto& k : kKeys) ok = ok && ::ioctl(fd, UI_SET_KEYBIT, k.key) == 0;
    uinput_setup setup{};
    setup.id.bustype = BUS_VIRTUAL;
    std::strncpy(setup.name, "Virtual remote keyboard", UINPUT_MAX_NAME_SIZE - 1);
    ok = ok && ::ioctl(fd, UI_DEV_SETUP, &setup) == 0 && ::ioctl(fd, UI_DEV_CREATE) == 0;
    if (!ok) {
        platform::log::logError(hidLog(), "uinput keyboard not created (errno %d); events go to the sink", errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

bool pressKey(int fd, int key, bool down) {
    input_event events[2]{};
    events[0].type = EV_KEY;
    events[0].code = static_cast<uint16_t>(key);
    events[0].value = down ? 1 : 0;
    events[1].type = EV_SYN;
    events[1].code = SYN_REPORT;
    return writeAll(fd, events, sizeof events);
}

bool validBundleIdentifier(const std::string& id) {
    return !id.empty() && id.size() <= 255 && id != "." && id != ".." &&
           id.find('/') == std::string::npos && id.find('\0') == std::string::npos;
}

std::atomic<uint64_t> gDeviceCounter{0};

}  // namespace

uint64_t absoluteTime() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

std::string describe(const Event& event) {
    if (const auto* key = std::get_if<KeyboardEvent>(&event)) {
        return "keyboard page=" + std::to_string(key->usagePage) + " usage=" + std::to_string(key->usage) +
               " down=" + (key->down ? "1" : "0") + " options=" + std::to_string(key->options) +
               " time=" + std::to_string(key->timestamp) + " sender=" + std::to_string(key->senderID);
    }
    const auto& text = std::get<UnicodeEvent>(event);
    static const char* kHex = "0123456789abcdef";
    std::string hex;
    hex.reserve(text.bytes.size() * 2);
    for (uint8_t b : text.bytes) {
        hex.push_back(kHex[b >> 4]);
        hex.push_back(kHex[b & 15]);
    }
    return "unicode encoding=" + std::to_string(text.encoding) + " options=" + std::to_string(text.options) +
           " length=" + std::to_string(text.bytes.size()) + " bytes=" + hex +
           " time=" + std::to_string(text.timestamp);
}

EventSystemClient::EventSystemClient() : uinput_(createKeyboard()) {}

EventSystemClient::~EventSystemClient() {
    if (uinput_ >= 0) {
        ::ioctl(uinput_, UI_DEV_DESTROY);
        ::close(uinput_);
    }
}

bool EventSystemClient::dispatch(const Event& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (uinput_ >= 0) {
        if (const auto* key = std::get_if<KeyboardEvent>(&event)) {
            int code = linuxKey(key->usagePage, key->usage);
            if (code >= 0) return pressKey(uinput_, code, key->down);
        }
    }
    if (!appendLine(sinkFile("events"), describe(event))) {
        platform::log::logError(hidLog(), "HID event not delivered: %{public}s (errno %d)",
                                describe(event).c_str(), errno);
        return false;
    }
    return true;
}

bool deliverToApplication(const std::string& bundleIdentifier, int32_t processIdentifier, const Event& event) {
    if (!validBundleIdentifier(bundleIdentifier)) return false;
    return appendLine(sinkFile("apps/" + bundleIdentifier),
                      "pid=" + std::to_string(processIdentifier) + " " + describe(event));
}

void resetIdleTimer() {
    appendLine(sinkFile("idle"), "reset time=" + std::to_string(absoluteTime()));
}

std::unique_ptr<VirtualDevice> VirtualDevice::create(const platform::Value& properties, std::string* error) {
    auto fail = [&](const std::string& why) -> std::unique_ptr<VirtualDevice> {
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
    uint32_t vendor = number("VendorID");
    uint32_t product = number("ProductID");
    bool integrated = properties.getBool("DisplayIntegrated").value_or(false);
    const std::string* productName = properties.getString("Product");
    std::string name = productName ? *productName : "Virtual HID device";

    std::unique_ptr<VirtualDevice> device(new VirtualDevice());
    int uhid = openDevice("/dev/uhid");
    if (uhid >= 0) {
        uhid_event ev{};
        ev.type = UHID_CREATE2;
        std::strncpy(reinterpret_cast<char*>(ev.u.create2.name), name.c_str(), sizeof ev.u.create2.name - 1);
        ev.u.create2.rd_size = static_cast<uint16_t>(descriptor->size());
        std::memcpy(ev.u.create2.rd_data, descriptor->data(), descriptor->size());
        ev.u.create2.bus = BUS_VIRTUAL;
        ev.u.create2.vendor = vendor;
        ev.u.create2.product = product;
        if (!writeAll(uhid, &ev, sizeof ev)) {
            int saved = errno;
            ::close(uhid);
            return fail("uhid device not created (errno " + std::to_string(saved) + ")");
        }
        device->uhid_ = uhid;
        return device;
    }

    std::string folder = sinkFile("devices/" + std::to_string(::getpid()) + "." +
                                  std::to_string(++gDeviceCounter));
    if (!platform::paths::makeDirectories(folder, 0755)) return fail("no sink folder " + folder);
    device->sinkPath_ = folder;
    int fd = ::open((folder + "/descriptor").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = fd >= 0 && writeAll(fd, descriptor->data(), descriptor->size());
    if (fd >= 0) ::close(fd);
    std::string text = "name=" + name + "\nvendor=" + std::to_string(vendor) + "\nproduct=" +
                       std::to_string(product) + "\nintegrated=" + (integrated ? "1" : "0") + "\n";
    fd = ::open((folder + "/properties").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ok = ok && fd >= 0 && writeAll(fd, text.data(), text.size());
    if (fd >= 0) ::close(fd);
    device->reports_ = ::open((folder + "/reports").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (!ok || device->reports_ < 0) return fail("sink device not written in " + folder);
    return device;
}

VirtualDevice::~VirtualDevice() {
    if (uhid_ >= 0) {
        uhid_event ev{};
        ev.type = UHID_DESTROY;
        writeAll(uhid_, &ev, sizeof ev);
        ::close(uhid_);
    }
    if (reports_ >= 0) ::close(reports_);
    if (!sinkPath_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(sinkPath_, ec);
    }
}

int VirtualDevice::handleReport(const uint8_t* bytes, size_t size, uint64_t timestamp) {
    if (size == 0 || size > kMaxReportSize || (size > 0 && bytes == nullptr)) return EINVAL;
    std::lock_guard<std::mutex> lock(mutex_);
    if (uhid_ >= 0) {
        uhid_event ev{};
        ev.type = UHID_INPUT2;
        ev.u.input2.size = static_cast<uint16_t>(size);
        std::memcpy(ev.u.input2.data, bytes, size);
        return writeAll(uhid_, &ev, sizeof ev) ? 0 : (errno ? errno : EIO);
    }
    std::vector<uint8_t> record(10 + size);
    for (int i = 0; i < 8; ++i) record[static_cast<size_t>(i)] = static_cast<uint8_t>(timestamp >> (8 * i));
    record[8] = static_cast<uint8_t>(size);
    record[9] = static_cast<uint8_t>(size >> 8);
    std::memcpy(record.data() + 10, bytes, size);
    return writeAll(reports_, record.data(), record.size()) ? 0 : (errno ? errno : EIO);
}

}  // namespace platform::hid
