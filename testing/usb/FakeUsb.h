#pragma once

// A USB bus with devices that exist only in the test process, behind the platform's USB
// interface. A device's in-endpoints are fed by the test (or by a virtual controller behind
// it); what the host sends (control requests, bulk and isochronous writes) is recorded and,
// with a controller linked, carried to it as H4.

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/kdriver/Usb.h"

namespace zelko::testing::usb {

namespace pk = platform::kdriver::usb;
using Bytes = std::vector<uint8_t>;

class FakeBus;

class FakeDevice : public pk::Device {
  public:
    // A Bluetooth controller as the USB transport layer describes it: interface `first`
    // (event 0x81 interrupt, ACL 0x82 in and 0x02 out bulk) and interface `second` with
    // isochronous 0x83/0x03 in its alternate settings 0..5.
    static pk::ConfigurationDescriptor bluetoothConfiguration(uint8_t first = 0, uint8_t second = 1,
                                                              uint16_t eventSize = 16, uint16_t aclSize = 64,
                                                              uint16_t scoSize = 24);

    FakeDevice(pk::DeviceInfo info, std::vector<pk::ConfigurationDescriptor> configurations,
               uint32_t frameListTime = 1000);
    ~FakeDevice() override;

    // ---- the platform interface ----
    const pk::DeviceInfo& info() const override { return info_; }
    bool open() override;
    void close() override;
    bool isOpen() const override;
    std::vector<pk::ConfigurationDescriptor> configurations() override { return configurations_; }
    bool setConfiguration(uint8_t value) override;
    bool claimInterface(uint8_t number) override;
    void releaseInterface(uint8_t number) override;
    bool setAlternateSetting(uint8_t interface, uint8_t alternate) override;
    uint32_t frameListTime() override { return frameListTime_; }
    std::optional<uint64_t> currentFrame() override;
    bool controlRequest(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, uint8_t* data,
                        uint16_t length, pk::Completion done) override;
    bool transfer(uint8_t endpoint, uint8_t* data, size_t length, pk::Completion done) override;
    bool isochronousWrite(uint8_t endpoint, uint8_t* data, const std::vector<uint16_t>& frames,
                          uint64_t startFrame, pk::Completion done) override;

    // ---- the test's side ----
    // Bytes for the next read of an in-endpoint, as one transfer (queued until a read is posted).
    void feed(uint8_t endpoint, const Bytes& bytes);
    // The next read of the endpoint fails with `result`.
    void failRead(uint8_t endpoint, pk::Result result);
    // Submissions fail from now on (all, or the first `count`).
    void failSubmissions(int count = -1);
    // Links a virtual controller's host end (an H4 stream, owned from now on): commands and
    // data go to it, and its events and ACL come back through the in-endpoints in transfers of
    // at most `chunk` bytes.
    void linkController(int fd, size_t chunk = 16);
    void setCurrentFrame(uint64_t frame);

    struct Control {
        uint8_t requestType, request;
        uint16_t value, index;
        Bytes data;
    };
    struct Iso {
        uint8_t endpoint;
        std::vector<uint16_t> frames;
        uint64_t startFrame;
        Bytes data;
    };
    std::vector<Control> controls() const;
    std::vector<Bytes> bulkOut() const;
    std::vector<Iso> isoOut() const;
    std::map<uint8_t, uint8_t> claimed() const;  // interface -> alternate setting
    uint8_t configuration() const;
    size_t readsPosted(uint8_t endpoint) const;

  private:
    friend class FakeBus;
    struct Read {
        uint8_t* data;
        size_t length;
        pk::Completion done;
    };
    struct Inbound {
        Bytes bytes;
        pk::Result result = pk::Result::Success;
    };
    void pumpLocked(uint8_t endpoint);
    void postLocked(pk::Completion done, pk::Result r, size_t n);
    void runPosted(uint64_t id);
    void toController(uint8_t type, const uint8_t* p, size_t n);
    void readController();
    void setBus(FakeBus* bus);
    void unplugged();
    bool submissionFailsLocked();

    pk::DeviceInfo info_;
    std::vector<pk::ConfigurationDescriptor> configurations_;
    uint32_t frameListTime_;
    mutable std::mutex mu_;
    FakeBus* bus_ = nullptr;
    bool open_ = false;
    bool gone_ = false;
    uint8_t configuration_ = 0;
    std::map<uint8_t, uint8_t> claimed_;
    std::map<uint8_t, std::deque<Read>> reads_;
    std::map<uint8_t, std::deque<Inbound>> inbound_;
    std::map<uint64_t, std::function<void()>> posted_;
    uint64_t nextPosted_ = 1;
    int failSubmissions_ = 0;
    uint64_t frame_ = 1000;
    std::vector<Control> controls_;
    std::vector<Bytes> bulkOut_;
    std::vector<Iso> isoOut_;
    int controllerFd_ = -1;
    int wakeFd_ = -1;
    size_t chunk_ = 16;
    std::thread reader_;
};

class FakeBus : public pk::Bus, public std::enable_shared_from_this<FakeBus> {
  public:
    ~FakeBus() override;
    // Installs this bus as the one openBus() gives (until uninstall()).
    void install();
    static void uninstall();

    void plug(const std::shared_ptr<FakeDevice>& device);
    // The device goes: outstanding transfers end with NoDevice and the watcher hears of it.
    void unplug(const std::shared_ptr<FakeDevice>& device);
    bool attached() const;

    bool attach(const std::shared_ptr<platform::runloop::RunLoop>& loop, Watcher arrived,
                Watcher removed) override;
    void detach() override;
    std::vector<std::shared_ptr<pk::Device>> devices() override;

  private:
    friend class FakeDevice;
    // Runs `work` on the attached loop; false when nothing is attached.
    bool post(std::function<void()> work);
    std::shared_ptr<platform::runloop::RunLoop> loop() const;

    mutable std::mutex mu_;
    std::shared_ptr<platform::runloop::RunLoop> loop_;
    Watcher arrived_, removed_;
    std::vector<std::shared_ptr<FakeDevice>> devices_;
};

}  // namespace zelko::testing::usb
