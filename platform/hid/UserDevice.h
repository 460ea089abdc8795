#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/objects/Value.h"

// A HID user device: a HID device of the system made by a process from a report descriptor,
// which takes the process's input reports and asks it for get-report and set-report answers.
//
// It goes to the kernel's uhid ("/dev/uhid" below the root) when this process may write it,
// with UHID_CREATE2 (uniq = "SerialNumber", Bluetooth bus), UHID_INPUT2 and the report
// requests with their replies. Without it the same uhid events (struct uhid_event, one per
// packet) cross a SOCK_SEQPACKET socket "/var/run/hid/uhid/<serial, hex digits only>" below
// the root (folder 0700, socket 0600: it carries keystrokes) on which this process listens:
// a reader that connects plays the kernel, gets UHID_CREATE2 first and then every input report,
// and may send UHID_GET_REPORT, UHID_SET_REPORT and UHID_OUTPUT.
namespace platform::hid {

// Report kinds as the device's owner numbers them; uhid's own numbers differ.
enum class ReportKind : uint8_t { Input = 0, Output = 1, Feature = 2 };

// One request of the system to the device's owner. Get-report and set-report requests need an
// answer (replyGetReport, replySetReport) with their id; output reports get none.
struct ReportRequest {
    enum class Type { GetReport, SetReport, Output } type = Type::GetReport;
    uint32_t id = 0;
    ReportKind kind = ReportKind::Input;
    uint8_t reportId = 0;
    std::vector<uint8_t> data;  // set-report and output data
};

// The request in one uhid event from the kernel (or a socket reader); nothing for events that
// carry none (start, stop, open, close), and for short or malformed ones.
std::optional<ReportRequest> parseUhidEvent(const uint8_t* bytes, size_t size);

class UserDevice {
  public:
    static constexpr size_t kMaxReportDescriptorSize = 4096;
    static constexpr size_t kMaxReportSize = 4096;

    // Properties: "ReportDescriptor" (data, 1-4096 bytes, required), "Product", "SerialNumber"
    // (strings), "VendorID", "ProductID", "VersionNumber" (16-bit numbers). Null, with the
    // reason in `error`, when they are unusable or the device cannot be made.
    static std::unique_ptr<UserDevice> create(const platform::Value& properties,
                                              std::string* error = nullptr);
    ~UserDevice();
    UserDevice(const UserDevice&) = delete;
    UserDevice& operator=(const UserDevice&) = delete;

    // Starts delivering requests: each is handed to `handler` on the device's reader thread,
    // which reads the next event only when the handler returns.
    void schedule(std::function<void(ReportRequest)> handler);
    // Stops the reader; no handler runs after it returns (unless called from the handler).
    void unschedule();

    // One input report: 0, or an errno value (EINVAL for an empty or over-long report).
    int handleReport(const uint8_t* bytes, size_t size);
    // err 0 is success; a failure carries no data.
    void replyGetReport(uint32_t id, int err, const uint8_t* bytes, size_t size);
    void replySetReport(uint32_t id, int err);

    // The socket's real path ("" for a kernel device).
    const std::string& socketPath() const { return socketPath_; }

  private:
    UserDevice() = default;
    void run();
    bool sendTo(int fd, const void* event);
    void acceptReader();
    void dropReader(int fd);

    std::mutex mutex_;  // guards the descriptors and what is sent
    int uhid_ = -1;
    int listener_ = -1;
    int wake_ = -1;  // eventfd that ends the reader
    std::vector<int> readers_;
    std::map<uint32_t, std::pair<int, uint32_t>> requesters_;  // our id -> reader and its id
    uint32_t nextRequestId_ = 1;
    std::vector<uint8_t> createEvent_;
    std::string socketPath_;
    std::function<void(ReportRequest)> handler_;
    std::thread thread_;
};

}  // namespace platform::hid

struct uhid_event;

namespace platform::hid {

// The other end of a device's socket: what a test or a developer's tool uses to play the
// kernel. Each call waits at most timeoutMs for its event.
class UserDeviceReader {
  public:
    static std::unique_ptr<UserDeviceReader> connect(const std::string& socketPath,
                                                     std::string* error = nullptr);
    ~UserDeviceReader();
    UserDeviceReader(const UserDeviceReader&) = delete;
    UserDeviceReader& operator=(const UserDeviceReader&) = delete;

    // The next event from the device; false on time-out or when the device went.
    bool next(uhid_event& event, int timeoutMs);
    // The device's report descriptor and identity, from its UHID_CREATE2 (read first).
    bool readCreate(std::vector<uint8_t>& descriptor, std::string& name, std::string& uniq, int timeoutMs);
    // One input report; other events in between are skipped.
    bool readInput(std::vector<uint8_t>& report, int timeoutMs);
    // A get-report or set-report request answered by the device: its err (0 success) and, for a
    // get-report, the data. Input reports that come in between are skipped.
    bool getReport(ReportKind kind, uint8_t reportId, std::vector<uint8_t>& data, int& err, int timeoutMs);
    bool setReport(ReportKind kind, uint8_t reportId, const std::vector<uint8_t>& data, int& err,
                   int timeoutMs);
    // An output report (no answer).
    bool output(const std::vector<uint8_t>& data);

  private:
    UserDeviceReader() = default;
    bool send(const uhid_event& event);
    int fd_ = -1;
    uint32_t nextId_ = 100;
};

}  // namespace platform::hid
