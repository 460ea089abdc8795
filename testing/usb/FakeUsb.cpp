/*
 * Simulates a USB bus and its devices in memory, so that a Bluetooth host's USB transport can run
 * without hardware. Submissions on a device are recorded, and their completions are posted through
 * the bus to the attached run loop, not called inside the submitting call. Inbound packets, fed by
 * a test or by the reader thread of a linked virtual controller, are paired with waiting reads;
 * outgoing commands, ACL and SCO data go to that controller in H4 framing. Where both locks are
 * needed, a device's is taken before the bus's, so the bus calls into devices only with its own
 * lock released.
 */
#include "testing/usb/FakeUsb.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "testing/vcontroller/Hci.h"

namespace zelko::testing::usb {

namespace {

// Guards the installed bus, which the factory reads on each call and which this reference keeps
// alive until uninstall().
std::mutex installedMutex;
std::shared_ptr<FakeBus> installed;

}  // namespace

pk::ConfigurationDescriptor FakeDevice::bluetoothConfiguration(uint8_t first, uint8_t second,
                                                               uint16_t eventSize, uint16_t aclSize,
                                                               uint16_t scoSize) {
    pk::ConfigurationDescriptor c;
    c.value = 1;
    pk::InterfaceDescriptor hci;
    hci.number = first;
    hci.interfaceClass = 0xE0;
    hci.subclass = 1;
    hci.protocol = 1;
    hci.endpoints = {{0x81, pk::TransferType::Interrupt, eventSize, 1},
                     {0x82, pk::TransferType::Bulk, aclSize, 0},
                     {0x02, pk::TransferType::Bulk, aclSize, 0}};
    c.interfaces.push_back(hci);
    for (uint8_t alt = 0; alt < 6; ++alt) {
        pk::InterfaceDescriptor sco = hci;
        sco.number = second;
        sco.alternate = alt;
        // Alternate 2 gets the caller's size and the others eight bytes per step: 0 gives 0, 1
        // gives 8, 3 gives 24 and 5 gives 40.
        uint16_t size = alt == 2 ? scoSize : (uint16_t)(alt * 8);
        sco.endpoints = {{0x83, pk::TransferType::Isochronous, size, 1},
                         {0x03, pk::TransferType::Isochronous, size, 1}};
        c.interfaces.push_back(sco);
    }
    return c;
}

FakeDevice::FakeDevice(pk::DeviceInfo info, std::vector<pk::ConfigurationDescriptor> configurations,
                       uint32_t frameListTime)
    : info_(std::move(info)), configurations_(std::move(configurations)), frameListTime_(frameListTime) {}

FakeDevice::~FakeDevice() {
    // Outstanding completions run here, on the destroying thread, while the members they may use
    // still exist.
    close();
    if (reader_.joinable()) {
        // An eventfd takes exactly eight bytes per write; this one ends the reader's endless poll.
        // The descriptors are closed only after the join, since the reader still polls both.
        uint64_t one = 1;
        (void)!::write(wakeFd_, &one, sizeof one);
        reader_.join();
    }
    if (controllerFd_ >= 0) ::close(controllerFd_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

bool FakeDevice::open() {
    std::lock_guard<std::mutex> l(mu_);
    if (gone_) return false;
    open_ = true;
    return true;
}

void FakeDevice::close() {
    std::map<uint64_t, std::function<void()>> posted;
    std::map<uint8_t, std::deque<Read>> reads;
    {
        std::lock_guard<std::mutex> l(mu_);
        open_ = false;
        claimed_.clear();
        // Emptying the maps under the lock makes each completion run once: a runPosted() still
        // queued on the loop no longer finds its id. The callbacks then run without the lock, so
        // they may call back into the device.
        posted.swap(posted_);
        reads.swap(reads_);
    }
    // What finished keeps its own result; what is still waiting is cancelled.
    for (auto& [id, work] : posted) work();
    for (auto& [ep, queue] : reads) {
        for (Read& r : queue) r.done(pk::Result::Cancelled, 0);
    }
}

bool FakeDevice::isOpen() const {
    std::lock_guard<std::mutex> l(mu_);
    return open_;
}

bool FakeDevice::setConfiguration(uint8_t value) {
    std::lock_guard<std::mutex> l(mu_);
    if (!open_) return false;
    for (const auto& c : configurations_) {
        if (c.value == value) {
            configuration_ = value;
            return true;
        }
    }
    // An unknown value leaves the earlier configuration in force.
    return false;
}

bool FakeDevice::claimInterface(uint8_t number) {
    std::lock_guard<std::mutex> l(mu_);
    if (!open_ || !configuration_) return false;
    // The map holds the selected alternate setting per claimed interface, so claiming again goes
    // back to alternate 0.
    claimed_[number] = 0;
    return true;
}

void FakeDevice::releaseInterface(uint8_t number) {
    std::lock_guard<std::mutex> l(mu_);
    claimed_.erase(number);
}

bool FakeDevice::setAlternateSetting(uint8_t interface, uint8_t alternate) {
    std::lock_guard<std::mutex> l(mu_);
    auto it = claimed_.find(interface);
    if (!open_ || it == claimed_.end()) return false;
    it->second = alternate;
    return true;
}

std::optional<uint64_t> FakeDevice::currentFrame() {
    std::lock_guard<std::mutex> l(mu_);
    return frame_;
}

void FakeDevice::setCurrentFrame(uint64_t frame) {
    std::lock_guard<std::mutex> l(mu_);
    frame_ = frame;
}

// Decides whether a submission is refused; the caller holds mu_. A positive count is used up one
// refusal at a time (2 refuses the next two submissions), a negative one refuses until it is set
// again, and 0 refuses none. Refusals because the device is closed or gone don't use up the count.
bool FakeDevice::submissionFailsLocked() {
    if (!open_ || gone_) return true;
    if (failSubmissions_ == 0) return false;
    if (failSubmissions_ > 0) --failSubmissions_;
    return true;
}

void FakeDevice::failSubmissions(int count) {
    std::lock_guard<std::mutex> l(mu_);
    failSubmissions_ = count;
}

bool FakeDevice::controlRequest(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                                uint8_t* data, uint16_t length, pk::Completion done) {
    // Copied before the completion is posted, because the caller may reuse its buffer once done
    // has run.
    Bytes bytes(data, data + length);
    {
        std::lock_guard<std::mutex> l(mu_);
        if (submissionFailsLocked()) return false;
        controls_.push_back({requestType, request, value, index, bytes});
        postLocked(std::move(done), pk::Result::Success, length);
    }
    // Class request to the interface: an HCI command.
    if (requestType == 0x21 && request == 0xE0)
        toController(vcontroller::kCommand, bytes.data(), bytes.size());
    return true;
}

bool FakeDevice::transfer(uint8_t endpoint, uint8_t* data, size_t length, pk::Completion done) {
    // The top bit of an endpoint address marks the inbound direction. Such a read keeps the
    // caller's pointer, so the buffer must stay valid until done runs; data that arrived earlier
    // may complete it at once.
    if (endpoint & 0x80) {
        std::lock_guard<std::mutex> l(mu_);
        if (submissionFailsLocked()) return false;
        reads_[endpoint].push_back({data, length, std::move(done)});
        pumpLocked(endpoint);
        return true;
    }
    Bytes bytes(data, data + length);
    {
        std::lock_guard<std::mutex> l(mu_);
        if (submissionFailsLocked()) return false;
        bulkOut_.push_back(bytes);
        postLocked(std::move(done), pk::Result::Success, length);
    }
    toController(vcontroller::kAcl, bytes.data(), bytes.size());
    return true;
}

bool FakeDevice::isochronousWrite(uint8_t endpoint, uint8_t* data, const std::vector<uint16_t>& frames,
                                  uint64_t startFrame, pk::Completion done) {
    // The frames lie back to back in data, so their sizes add up to its length: 24, 24 and 24 make
    // 72 bytes, which reach the controller as one SCO packet.
    size_t total = 0;
    for (uint16_t f : frames) total += f;
    Bytes bytes(data, data + total);
    {
        std::lock_guard<std::mutex> l(mu_);
        if (submissionFailsLocked()) return false;
        isoOut_.push_back({endpoint, frames, startFrame, bytes});
        postLocked(std::move(done), pk::Result::Success, total);
    }
    toController(vcontroller::kSco, bytes.data(), bytes.size());
    return true;
}

void FakeDevice::feed(uint8_t endpoint, const Bytes& bytes) {
    std::lock_guard<std::mutex> l(mu_);
    inbound_[endpoint].push_back({bytes, pk::Result::Success});
    pumpLocked(endpoint);
}

void FakeDevice::failRead(uint8_t endpoint, pk::Result result) {
    std::lock_guard<std::mutex> l(mu_);
    // Queued behind data already fed, so earlier packets are still delivered before the failure.
    inbound_[endpoint].push_back({{}, result});
    pumpLocked(endpoint);
}

// Pairs the oldest read with the oldest inbound packet until either queue is empty; the caller
// holds mu_. Each packet ends one read, even when it is empty or shorter than the buffer.
void FakeDevice::pumpLocked(uint8_t endpoint) {
    auto& reads = reads_[endpoint];
    auto& in = inbound_[endpoint];
    while (!reads.empty() && !in.empty()) {
        Read r = std::move(reads.front());
        reads.pop_front();
        Inbound b = std::move(in.front());
        in.pop_front();
        size_t n = std::min(b.bytes.size(), r.length);
        if (n) memcpy(r.data, b.bytes.data(), n);
        pk::Result result = b.result;
        // The excess is dropped, not kept for the next read: 20 bytes for a 16-byte read copy 16
        // and report Overflow with a count of 16.
        if (result == pk::Result::Success && b.bytes.size() > r.length) result = pk::Result::Overflow;
        postLocked(std::move(r.done), result, n);
    }
}

// Stores the completion under a rising id and queues only that id on the loop. Without a bus or an
// attached loop the entry waits in posted_ until close() runs it, in id order. The caller holds
// mu_, which runPosted() takes too, so the loop must not run the work inside this call.
void FakeDevice::postLocked(pk::Completion done, pk::Result r, size_t n) {
    uint64_t id = nextPosted_++;
    posted_[id] = [done = std::move(done), r, n] { done(r, n); };
    if (bus_) bus_->post([this, id] { runPosted(id); });
}

void FakeDevice::runPosted(uint64_t id) {
    std::function<void()> work;
    {
        std::lock_guard<std::mutex> l(mu_);
        auto it = posted_.find(id);
        // close() has already taken and run this completion.
        if (it == posted_.end()) return;
        work = std::move(it->second);
        posted_.erase(it);
    }
    work();
}

void FakeDevice::setBus(FakeBus* bus) {
    std::lock_guard<std::mutex> l(mu_);
    bus_ = bus;
}

void FakeDevice::unplugged() {
    std::lock_guard<std::mutex> l(mu_);
    // From here open() and new submissions fail. Completions posted earlier keep their results;
    // only reads still waiting end with NoDevice.
    gone_ = true;
    for (auto& [ep, queue] : reads_) {
        for (Read& r : queue) postLocked(std::move(r.done), pk::Result::NoDevice, 0);
        queue.clear();
    }
}

std::vector<FakeDevice::Control> FakeDevice::controls() const {
    std::lock_guard<std::mutex> l(mu_);
    return controls_;
}
std::vector<Bytes> FakeDevice::bulkOut() const {
    std::lock_guard<std::mutex> l(mu_);
    return bulkOut_;
}
std::vector<FakeDevice::Iso> FakeDevice::isoOut() const {
    std::lock_guard<std::mutex> l(mu_);
    return isoOut_;
}
std::map<uint8_t, uint8_t> FakeDevice::claimed() const {
    std::lock_guard<std::mutex> l(mu_);
    return claimed_;
}
uint8_t FakeDevice::configuration() const {
    std::lock_guard<std::mutex> l(mu_);
    return configuration_;
}
// Counts only reads still waiting for data; one already paired with a packet has left the queue,
// even if its completion has not run yet.
size_t FakeDevice::readsPosted(uint8_t endpoint) const {
    std::lock_guard<std::mutex> l(mu_);
    auto it = reads_.find(endpoint);
    return it == reads_.end() ? 0 : it->second.size();
}

// ---- the controller link ----

void FakeDevice::linkController(int fd, size_t chunk) {
    controllerFd_ = fd;
    // A chunk of 0 would keep the reader's splitting loop from advancing. These fields are set
    // before the thread starts, as it reads them without a lock.
    chunk_ = chunk ? chunk : 1;
    wakeFd_ = eventfd(0, EFD_CLOEXEC);
    reader_ = std::thread([this] { readController(); });
}

// Sends one packet with its H4 type byte in front, repeating after short writes and interrupted
// calls. Without a linked controller it does nothing, and a failed write drops the rest silently,
// as the submission has already been accepted.
void FakeDevice::toController(uint8_t type, const uint8_t* p, size_t n) {
    if (controllerFd_ < 0) return;
    Bytes h4;
    h4.push_back(type);
    h4.insert(h4.end(), p, p + n);
    const uint8_t* at = h4.data();
    size_t left = h4.size();
    while (left) {
        ssize_t w = ::write(controllerFd_, at, left);
        if (w <= 0) {
            if (w < 0 && errno == EINTR) continue;
            return;
        }
        at += w;
        left -= (size_t)w;
    }
}

void FakeDevice::readController() {
    vcontroller::H4Parser parser(vcontroller::H4Parser::Side::Host);
    uint8_t buffer[2048];
    for (;;) {
        pollfd fds[2] = {{controllerFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Checked before the data, so that the destructor can stop the thread even while the
        // controller keeps sending.
        if (fds[1].revents) return;
        ssize_t n = ::read(controllerFd_, buffer, sizeof buffer);
        if (n <= 0) return;
        std::vector<vcontroller::Packet> packets;
        parser.feed(buffer, (size_t)n, packets);
        for (const auto& p : packets) {
            uint8_t ep = p.type == vcontroller::kEvent ? 0x81 : p.type == vcontroller::kAcl ? 0x82 : 0x83;
            // A packet longer than a transfer arrives in several, as short packets end them.
            for (size_t at = 0; at < p.data.size(); at += chunk_) {
                // With a chunk of 16, a 40-byte packet is fed as 16, 16 and 8 bytes.
                size_t len = std::min(chunk_, p.data.size() - at);
                feed(ep, Bytes(p.data.begin() + (long)at, p.data.begin() + (long)(at + len)));
            }
        }
    }
}

// ---- the bus ----

FakeBus::~FakeBus() {
    for (const auto& d : devices_) d->setBus(nullptr);
}

void FakeBus::install() {
    {
        std::lock_guard<std::mutex> l(installedMutex);
        // The bus must already be owned by a shared_ptr for this to work.
        installed = shared_from_this();
    }
    pk::setBusFactory([] {
        std::lock_guard<std::mutex> g(installedMutex);
        return std::static_pointer_cast<pk::Bus>(installed);
    });
}

void FakeBus::uninstall() {
    pk::setBusFactory(nullptr);
    std::lock_guard<std::mutex> l(installedMutex);
    installed.reset();
}

void FakeBus::plug(const std::shared_ptr<FakeDevice>& device) {
    // Set before the arrival is announced, so that a watcher which opens the device gets its
    // completions through the loop.
    device->setBus(this);
    Watcher arrived;
    {
        std::lock_guard<std::mutex> l(mu_);
        devices_.push_back(device);
        arrived = arrived_;
    }
    // Without a watcher nothing is announced, and attaching later does not make up for it; such
    // devices are found through devices().
    if (arrived) post([arrived, device] { arrived(device); });
}

void FakeBus::unplug(const std::shared_ptr<FakeDevice>& device) {
    Watcher removed;
    {
        std::lock_guard<std::mutex> l(mu_);
        devices_.erase(std::remove(devices_.begin(), devices_.end(), device), devices_.end());
        removed = removed_;
    }
    // Comes before the removal notice, so the NoDevice completions are queued on the loop ahead of
    // it.
    device->unplugged();
    if (removed) post([removed, device] { removed(device); });
}

bool FakeBus::attached() const {
    std::lock_guard<std::mutex> l(mu_);
    return loop_ != nullptr;
}

bool FakeBus::attach(const std::shared_ptr<platform::runloop::RunLoop>& loop, Watcher arrived,
                     Watcher removed) {
    std::lock_guard<std::mutex> l(mu_);
    loop_ = loop;
    arrived_ = std::move(arrived);
    removed_ = std::move(removed);
    return true;
}

void FakeBus::detach() {
    std::lock_guard<std::mutex> l(mu_);
    loop_.reset();
    arrived_ = nullptr;
    removed_ = nullptr;
}

std::vector<std::shared_ptr<pk::Device>> FakeBus::devices() {
    std::lock_guard<std::mutex> l(mu_);
    return {devices_.begin(), devices_.end()};
}

bool FakeBus::post(std::function<void()> work) {
    // loop() returns its own reference and releases mu_, so the run loop stays alive through
    // perform() even if detach() runs meanwhile.
    std::shared_ptr<platform::runloop::RunLoop> l = loop();
    if (!l) return false;
    l->perform(std::move(work));
    return true;
}

std::shared_ptr<platform::runloop::RunLoop> FakeBus::loop() const {
    std::lock_guard<std::mutex> l(mu_);
    return loop_;
}

}  // namespace zelko::testing::usb
