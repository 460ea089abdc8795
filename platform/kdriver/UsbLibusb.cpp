// The USB bus through libusb: its event descriptors are sources of the attached run loop, so
// completions and hot-plug events are handled on that loop's thread.

#include <libusb.h>
#include <poll.h>

#include <map>
#include <mutex>
#include <set>

#include "platform/kdriver/Usb.h"

namespace platform::kdriver::usb {

namespace {

Result toResult(libusb_transfer_status s) {
    switch (s) {
        case LIBUSB_TRANSFER_COMPLETED:
            return Result::Success;
        case LIBUSB_TRANSFER_STALL:
            return Result::Stall;
        case LIBUSB_TRANSFER_OVERFLOW:
            return Result::Overflow;
        case LIBUSB_TRANSFER_NO_DEVICE:
            return Result::NoDevice;
        case LIBUSB_TRANSFER_CANCELLED:
            return Result::Cancelled;
        default:
            return Result::Error;
    }
}

TransferType toType(uint8_t attributes) {
    return static_cast<TransferType>(attributes & LIBUSB_TRANSFER_TYPE_MASK);
}

uint32_t locationOf(libusb_device* d) {
    uint8_t ports[7];
    int n = libusb_get_port_numbers(d, ports, sizeof ports);
    uint32_t id = (uint32_t)libusb_get_bus_number(d) << 24;
    for (int i = 0; i < n && i < 6; ++i) id |= (uint32_t)(ports[i] & 0x0F) << (20 - 4 * i);
    return id;
}

class LibusbDevice;

// The library context outlives every device object made from it.
struct Context {
    libusb_context* ctx = nullptr;
    ~Context() {
        if (ctx) libusb_exit(ctx);
    }
};

// What a submitted transfer keeps alive until its callback.
struct Pending {
    LibusbDevice* device;
    Completion done;
};

class LibusbDevice : public Device {
  public:
    LibusbDevice(std::shared_ptr<Context> context, libusb_device* d)
        : context_(std::move(context)), ctx_(context_->ctx), device_(libusb_ref_device(d)) {
        libusb_device_descriptor desc{};
        libusb_get_device_descriptor(d, &desc);
        info_.vendorId = desc.idVendor;
        info_.productId = desc.idProduct;
        info_.deviceClass = desc.bDeviceClass;
        info_.locationId = locationOf(d);
        // The product string needs the device opened; a device we may not open keeps no name.
        libusb_device_handle* h = nullptr;
        if (desc.iProduct && libusb_open(d, &h) == 0) {
            unsigned char text[256];
            int n = libusb_get_string_descriptor_ascii(h, desc.iProduct, text, sizeof text);
            if (n > 0) info_.productName.assign(reinterpret_cast<char*>(text), (size_t)n);
            libusb_close(h);
        }
    }
    ~LibusbDevice() override {
        close();
        libusb_unref_device(device_);
    }
    libusb_device* raw() const { return device_; }
    const DeviceInfo& info() const override { return info_; }

    bool open() override {
        if (handle_) return true;
        if (libusb_open(device_, &handle_) != 0) {
            handle_ = nullptr;
            return false;
        }
        libusb_set_auto_detach_kernel_driver(handle_, 1);
        return true;
    }

    void close() override {
        if (!handle_) return;
        std::set<libusb_transfer*> pending;
        {
            std::lock_guard<std::mutex> l(mu_);
            pending = inFlight_;
        }
        for (libusb_transfer* t : pending) libusb_cancel_transfer(t);
        // A device that went away may never report its cancellations: give up after a while.
        for (int i = 0; i < 50; ++i) {
            {
                std::lock_guard<std::mutex> l(mu_);
                if (inFlight_.empty()) break;
            }
            timeval tv{0, 20000};
            libusb_handle_events_timeout_completed(ctx_, &tv, nullptr);
        }
        for (uint8_t n : claimed_) libusb_release_interface(handle_, n);
        claimed_.clear();
        libusb_close(handle_);
        handle_ = nullptr;
    }
    bool isOpen() const override { return handle_ != nullptr; }

    std::vector<ConfigurationDescriptor> configurations() override {
        std::vector<ConfigurationDescriptor> out;
        libusb_device_descriptor desc{};
        if (libusb_get_device_descriptor(device_, &desc) != 0) return out;
        for (uint8_t c = 0; c < desc.bNumConfigurations; ++c) {
            libusb_config_descriptor* cd = nullptr;
            if (libusb_get_config_descriptor(device_, c, &cd) != 0) continue;
            ConfigurationDescriptor conf;
            conf.value = cd->bConfigurationValue;
            for (int i = 0; i < cd->bNumInterfaces; ++i) {
                const libusb_interface& itf = cd->interface[i];
                for (int a = 0; a < itf.num_altsetting; ++a) {
                    const libusb_interface_descriptor& id = itf.altsetting[a];
                    InterfaceDescriptor d;
                    d.number = id.bInterfaceNumber;
                    d.alternate = id.bAlternateSetting;
                    d.interfaceClass = id.bInterfaceClass;
                    d.subclass = id.bInterfaceSubClass;
                    d.protocol = id.bInterfaceProtocol;
                    for (int e = 0; e < id.bNumEndpoints; ++e) {
                        const libusb_endpoint_descriptor& ed = id.endpoint[e];
                        d.endpoints.push_back({ed.bEndpointAddress, toType(ed.bmAttributes),
                                               (uint16_t)(ed.wMaxPacketSize & 0x7FF), ed.bInterval});
                    }
                    conf.interfaces.push_back(std::move(d));
                }
            }
            libusb_free_config_descriptor(cd);
            out.push_back(std::move(conf));
        }
        return out;
    }

    bool setConfiguration(uint8_t value) override {
        if (!handle_) return false;
        int current = -1;
        if (libusb_get_configuration(handle_, &current) == 0 && current == value) return true;
        return libusb_set_configuration(handle_, value) == 0;
    }
    bool claimInterface(uint8_t number) override {
        if (!handle_ || libusb_claim_interface(handle_, number) != 0) return false;
        claimed_.insert(number);
        return true;
    }
    void releaseInterface(uint8_t number) override {
        if (!handle_ || !claimed_.erase(number)) return;
        libusb_release_interface(handle_, number);
    }
    bool setAlternateSetting(uint8_t interface, uint8_t alternate) override {
        return handle_ && libusb_set_interface_alt_setting(handle_, interface, alternate) == 0;
    }
    uint32_t frameListTime() override {
        int speed = libusb_get_device_speed(device_);
        return speed == LIBUSB_SPEED_LOW || speed == LIBUSB_SPEED_FULL ? 1000 : 125;
    }
    // Linux schedules isochronous transfers as soon as possible and does not tell the frame.
    std::optional<uint64_t> currentFrame() override { return std::nullopt; }

    bool controlRequest(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, uint8_t* data,
                        uint16_t length, Completion done) override {
        if (!handle_) return false;
        // libusb wants the setup packet in front of the data.
        std::shared_ptr<uint8_t[]> buffer(new uint8_t[LIBUSB_CONTROL_SETUP_SIZE + length]);
        libusb_fill_control_setup(buffer.get(), requestType, request, value, index, length);
        if (length && !(requestType & 0x80))
            std::copy(data, data + length, buffer.get() + LIBUSB_CONTROL_SETUP_SIZE);
        libusb_transfer* t = libusb_alloc_transfer(0);
        if (!t) return false;
        libusb_fill_control_transfer(t, handle_, buffer.get(), controlCallback, nullptr, 0);
        // In-requests copy the answer back into the caller's buffer.
        auto* p = new Pending{this, [data, buffer, length, in = (requestType & 0x80) != 0,
                                     done = std::move(done)](Result r, size_t n) {
                                  if (in && r == Result::Success && n <= length)
                                      std::copy(buffer.get() + LIBUSB_CONTROL_SETUP_SIZE,
                                                buffer.get() + LIBUSB_CONTROL_SETUP_SIZE + n, data);
                                  done(r, n);
                              }};
        return submit(t, p);
    }

    bool transfer(uint8_t endpoint, uint8_t* data, size_t length, Completion done) override {
        if (!handle_) return false;
        TransferType type = TransferType::Bulk;
        if (!typeOf(endpoint, &type)) return false;
        libusb_transfer* t = libusb_alloc_transfer(0);
        if (!t) return false;
        if (type == TransferType::Interrupt) {
            libusb_fill_interrupt_transfer(t, handle_, endpoint, data, (int)length, callback, nullptr, 0);
        } else {
            libusb_fill_bulk_transfer(t, handle_, endpoint, data, (int)length, callback, nullptr, 0);
        }
        return submit(t, new Pending{this, std::move(done)});
    }

    bool isochronousWrite(uint8_t endpoint, uint8_t* data, const std::vector<uint16_t>& frames, uint64_t,
                          Completion done) override {
        if (!handle_ || frames.empty()) return false;
        libusb_transfer* t = libusb_alloc_transfer((int)frames.size());
        if (!t) return false;
        int total = 0;
        for (uint16_t f : frames) total += f;
        libusb_fill_iso_transfer(t, handle_, endpoint, data, total, (int)frames.size(), callback, nullptr, 0);
        for (size_t i = 0; i < frames.size(); ++i) t->iso_packet_desc[i].length = frames[i];
        return submit(t, new Pending{this, std::move(done)});
    }

  private:
    // Learned once from the descriptors, not for every transfer.
    bool typeOf(uint8_t endpoint, TransferType* type) {
        std::lock_guard<std::mutex> l(typesMutex_);
        if (types_.empty()) {
            for (const ConfigurationDescriptor& c : configurations()) {
                for (const InterfaceDescriptor& i : c.interfaces) {
                    for (const EndpointDescriptor& e : i.endpoints) types_.emplace(e.address, e.type);
                }
            }
        }
        auto it = types_.find(endpoint);
        if (it == types_.end()) return false;
        *type = it->second;
        return true;
    }

    bool submit(libusb_transfer* t, Pending* p) {
        t->user_data = p;
        {
            std::lock_guard<std::mutex> l(mu_);
            inFlight_.insert(t);
        }
        if (libusb_submit_transfer(t) != 0) {
            {
                std::lock_guard<std::mutex> l(mu_);
                inFlight_.erase(t);
            }
            delete p;
            libusb_free_transfer(t);
            return false;
        }
        return true;
    }

    static void finish(libusb_transfer* t, size_t n) {
        auto* p = static_cast<Pending*>(t->user_data);
        Result r = toResult(t->status);
        {
            std::lock_guard<std::mutex> l(p->device->mu_);
            p->device->inFlight_.erase(t);
        }
        libusb_free_transfer(t);
        Completion done = std::move(p->done);
        delete p;
        done(r, n);
    }
    static void LIBUSB_CALL callback(libusb_transfer* t) {
        size_t n = (size_t)t->actual_length;
        if (t->type == LIBUSB_TRANSFER_TYPE_ISOCHRONOUS) {
            n = 0;
            for (int i = 0; i < t->num_iso_packets; ++i) n += t->iso_packet_desc[i].actual_length;
        }
        finish(t, n);
    }
    static void LIBUSB_CALL controlCallback(libusb_transfer* t) { finish(t, (size_t)t->actual_length); }

    std::shared_ptr<Context> context_;
    libusb_context* ctx_;
    libusb_device* device_;
    libusb_device_handle* handle_ = nullptr;
    DeviceInfo info_;
    std::set<uint8_t> claimed_;
    std::mutex typesMutex_;
    std::map<uint8_t, TransferType> types_;
    std::mutex mu_;
    std::set<libusb_transfer*> inFlight_;
};

class LibusbBus : public Bus, public std::enable_shared_from_this<LibusbBus> {
  public:
    explicit LibusbBus(std::shared_ptr<Context> context)
        : context_(std::move(context)), ctx_(context_->ctx) {}
    ~LibusbBus() override { detach(); }

    bool attach(const std::shared_ptr<platform::runloop::RunLoop>& loop, Watcher arrived,
                Watcher removed) override {
        {
            std::lock_guard<std::mutex> l(sourcesMutex_);
            loop_ = loop;
        }
        arrived_ = std::move(arrived);
        removed_ = std::move(removed);
        // Notified first, so that no descriptor added meanwhile is missed.
        libusb_set_pollfd_notifiers(ctx_, fdAdded, fdRemoved, this);
        const libusb_pollfd** fds = libusb_get_pollfds(ctx_);
        if (!fds) return false;
        for (const libusb_pollfd** f = fds; *f; ++f) watch((*f)->fd, (*f)->events);
        libusb_free_pollfds(fds);
        if (libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG)) {
            libusb_hotplug_register_callback(ctx_,
                                             (libusb_hotplug_event)(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED |
                                                                    LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
                                             (libusb_hotplug_flag)0, LIBUSB_HOTPLUG_MATCH_ANY,
                                             LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY, hotplug,
                                             this, &hotplugHandle_);
            haveHotplug_ = true;
        }
        return true;
    }

    void detach() override {
        if (haveHotplug_) libusb_hotplug_deregister_callback(ctx_, hotplugHandle_);
        haveHotplug_ = false;
        libusb_set_pollfd_notifiers(ctx_, nullptr, nullptr, nullptr);
        std::lock_guard<std::mutex> l(sourcesMutex_);
        for (auto& [fd, source] : sources_) source->remove();
        sources_.clear();
        loop_.reset();
        arrived_ = nullptr;
        removed_ = nullptr;
    }

    std::vector<std::shared_ptr<Device>> devices() override {
        std::vector<std::shared_ptr<Device>> out;
        libusb_device** list = nullptr;
        ssize_t n = libusb_get_device_list(ctx_, &list);
        for (ssize_t i = 0; i < n; ++i) out.push_back(deviceFor(list[i]));
        if (list) libusb_free_device_list(list, 1);
        return out;
    }

  private:
    std::shared_ptr<LibusbDevice> deviceFor(libusb_device* d) {
        std::lock_guard<std::mutex> l(mu_);
        for (const auto& k : known_) {
            if (k->raw() == d) return k;
        }
        auto dev = std::make_shared<LibusbDevice>(context_, d);
        known_.push_back(dev);
        return dev;
    }
    std::shared_ptr<LibusbDevice> forget(libusb_device* d) {
        std::lock_guard<std::mutex> l(mu_);
        for (auto it = known_.begin(); it != known_.end(); ++it) {
            if ((*it)->raw() == d) {
                auto dev = *it;
                known_.erase(it);
                return dev;
            }
        }
        return nullptr;
    }

    // libusb announces descriptors from whichever thread opens or closes a device.
    void watch(int fd, short events) {
        std::lock_guard<std::mutex> l(sourcesMutex_);
        if (!loop_ || sources_.count(fd)) return;
        uint32_t bits = 0;
        if (events & POLLIN) bits |= platform::runloop::RunLoop::kReadable;
        if (events & POLLOUT) bits |= platform::runloop::RunLoop::kWritable;
        libusb_context* ctx = ctx_;
        auto source = loop_->addFd(fd, bits, [ctx](uint32_t) {
            timeval zero{0, 0};
            libusb_handle_events_timeout_completed(ctx, &zero, nullptr);
        });
        if (source) sources_[fd] = source;
    }
    static void LIBUSB_CALL fdAdded(int fd, short events, void* self) {
        static_cast<LibusbBus*>(self)->watch(fd, events);
    }
    static void LIBUSB_CALL fdRemoved(int fd, void* self) {
        auto* bus = static_cast<LibusbBus*>(self);
        std::lock_guard<std::mutex> l(bus->sourcesMutex_);
        auto it = bus->sources_.find(fd);
        if (it == bus->sources_.end()) return;
        it->second->remove();
        bus->sources_.erase(it);
    }
    // Called inside event handling, where a device may not be opened: the work is moved onto
    // the loop.
    static int LIBUSB_CALL hotplug(libusb_context*, libusb_device* d, libusb_hotplug_event event,
                                   void* self) {
        auto* bus = static_cast<LibusbBus*>(self);
        if (!bus->loop_) return 0;
        libusb_ref_device(d);
        std::weak_ptr<LibusbBus> weak = bus->weak_from_this();
        bus->loop_->perform([weak, d, event] {
            if (auto b = weak.lock()) {
                if (event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED) {
                    if (b->arrived_) b->arrived_(b->deviceFor(d));
                } else if (auto dev = b->forget(d)) {
                    if (b->removed_) b->removed_(dev);
                }
            }
            libusb_unref_device(d);
        });
        return 0;
    }

    std::shared_ptr<Context> context_;
    libusb_context* ctx_;
    std::shared_ptr<platform::runloop::RunLoop> loop_;
    Watcher arrived_, removed_;
    std::mutex sourcesMutex_;
    std::map<int, std::shared_ptr<platform::runloop::RunLoop::FdSource>> sources_;
    libusb_hotplug_callback_handle hotplugHandle_ = 0;
    bool haveHotplug_ = false;
    std::mutex mu_;
    std::vector<std::shared_ptr<LibusbDevice>> known_;
};

std::mutex factoryMutex;
std::function<std::shared_ptr<Bus>()> factory;

}  // namespace

const char* resultName(Result r) {
    switch (r) {
        case Result::Success:
            return "success";
        case Result::Error:
            return "error";
        case Result::Stall:
            return "stall";
        case Result::Overflow:
            return "overflow";
        case Result::NoDevice:
            return "no device";
        case Result::Cancelled:
            return "cancelled";
    }
    return "unknown";
}

std::shared_ptr<Bus> openBus() {
    std::function<std::shared_ptr<Bus>()> installed;
    {
        std::lock_guard<std::mutex> l(factoryMutex);
        installed = factory;
    }
    if (installed) return installed();
    auto context = std::make_shared<Context>();
    if (libusb_init(&context->ctx) != 0) {
        context->ctx = nullptr;
        return nullptr;
    }
    return std::make_shared<LibusbBus>(context);
}

void setBusFactory(std::function<std::shared_ptr<Bus>()> f) {
    std::lock_guard<std::mutex> l(factoryMutex);
    factory = std::move(f);
}

}  // namespace platform::kdriver::usb
