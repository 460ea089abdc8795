#include "media/routing/SVDBluetoothClient.h"

#include <chrono>
#include <cstdio>

#include "media/core/SVDLog.h"
#include "platform/machrpc/Message.h"
#include "platform/machrpc/Routine.h"
#include "platform/machrpc/Rpc.h"
#include "platform/notify/Notify.h"

using platform::machrpc::Field;
using platform::machrpc::FieldValues;
using platform::machrpc::Routine;

namespace {

// tethrad's classic client interface on "com.zelko.server.bluetooth": the four routines this
// client calls, at their numbers (the others are never sent from here).
constexpr const char* kBluetoothService = "com.zelko.server.bluetooth";
constexpr uint32_t kBase = 0xFA300;
constexpr uint32_t kSessionAttach = kBase + 0;
constexpr uint32_t kLocalDeviceGetDefault = kBase + 2;
constexpr uint32_t kLocalDeviceAddCallbacks = kBase + 3;
constexpr uint32_t kLocalDeviceGetAddressString = kBase + 9;
constexpr uint32_t kStatusCallback = 1;  // the id our local-device callbacks arrive with
constexpr auto kCallTimeout = std::chrono::milliseconds(5000);
// Posted by tethrad once its RPC service listens at start, and on every power change.
constexpr const char* kBluetoothPowerNotification = "com.zelko.bluetooth.power";

const platform::machrpc::Subsystem& bluetoothSubsystem() {
    static const auto* subsystem = [] {
        std::vector<Routine> table(10);
        table[0] = {"BTSessionAttach",
                    {Field::port(), Field::string(), Field::word(), Field::word()},
                    {Field::port(platform::machrpc::kMakeSend), Field::word(), Field::word()},
                    true,
                    nullptr};
        table[2] = {"BTLocalDeviceGetDefault", {Field::word()}, {Field::word()}, true, nullptr};
        table[3] = {"BTLocalDeviceAddCallbacks",
                    {Field::word(), Field::words(3), Field::word()},
                    {Field::words(3)},
                    true,
                    nullptr};
        table[9] = {"BTLocalDeviceGetAddressString",
                    {Field::word(), Field::word()},
                    {Field::string()},
                    true,
                    nullptr};
        return new platform::machrpc::Subsystem(kBase, std::move(table), 3676);
    }();
    return *subsystem;
}

}  // namespace

std::optional<std::vector<uint8_t>> SVDBluetoothClient::parseAddress(const std::string& text) {
    unsigned b[6];
    char tail;
    if (text.size() != 17 || std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &b[0], &b[1], &b[2],
                                         &b[3], &b[4], &b[5], &tail) != 6)
        return std::nullopt;
    for (size_t i = 2; i < 17; i += 3)
        if (text[i] != ':') return std::nullopt;
    return std::vector<uint8_t>{static_cast<uint8_t>(b[0]), static_cast<uint8_t>(b[1]),
                                static_cast<uint8_t>(b[2]), static_cast<uint8_t>(b[3]),
                                static_cast<uint8_t>(b[4]), static_cast<uint8_t>(b[5])};
}

SVDBluetoothClient::SVDBluetoothClient(std::shared_ptr<platform::queue::Queue> queue, AddressHandler handler)
    : queue_(std::move(queue)),
      handler_(std::move(handler)),
      rpcQueue_(platform::queue::Queue::createSerial("com.zelko.sonivo.SVDBluetoothClient")) {}

std::shared_ptr<SVDBluetoothClient> SVDBluetoothClient::create(std::shared_ptr<platform::queue::Queue> queue,
                                                               AddressHandler handler) {
    return std::shared_ptr<SVDBluetoothClient>(new SVDBluetoothClient(std::move(queue), std::move(handler)));
}

SVDBluetoothClient::~SVDBluetoothClient() {
    if (powerToken_ >= 0) platform::notify::cancel(powerToken_);
}

void SVDBluetoothClient::activate() {
    {
        std::lock_guard lock(mutex_);
        if (active_) return;
        active_ = true;
    }
    std::weak_ptr<SVDBluetoothClient> weak = weak_from_this();
    // Registered before the first attach, so a tethrad that starts meanwhile is not missed.
    int token = -1;
    if (platform::notify::registerDispatch(kBluetoothPowerNotification, token, rpcQueue_,
                                           [weak](platform::notify::Token) {
                                               if (auto self = weak.lock()) self->tethradPosted();
                                           }) != platform::notify::kStatusOK)
        token = -1;
    {
        std::lock_guard lock(mutex_);
        powerToken_ = token;
    }
    rpcQueue_->async([weak] {
        if (auto self = weak.lock()) self->attachAndRead();
    });
}

void SVDBluetoothClient::tethradPosted() {
    {
        std::lock_guard lock(mutex_);
        if (!active_) return;
    }
    if (readAddress()) return;
    {
        std::lock_guard lock(mutex_);
        if (!active_) return;
        client_.reset();
        callbacks_.reset();
        session_.reset();
        device_.reset();
    }
    attachAndRead();
}

void SVDBluetoothClient::invalidate() {
    std::lock_guard lock(mutex_);
    active_ = false;
    if (powerToken_ >= 0) platform::notify::cancel(powerToken_);
    powerToken_ = -1;
    // Dropping the connection ends the session on tethrad's side (a client's death detaches).
    client_.reset();
    callbacks_.reset();
    session_.reset();
    device_.reset();
}

std::optional<std::vector<uint8_t>> SVDBluetoothClient::address() const {
    std::lock_guard lock(mutex_);
    return address_;
}

void SVDBluetoothClient::attachAndRead() {
    std::shared_ptr<platform::machrpc::Client> client = platform::machrpc::Client::create(kBluetoothService);
    auto callbacks = platform::machrpc::Port::createReceiveRight(rpcQueue_);
    std::weak_ptr<SVDBluetoothClient> weak = weak_from_this();
    // Any local-device event (power, reset) may come with a new address: read it again.
    callbacks->setMessageHandler([weak](platform::machrpc::Message) {
        if (auto self = weak.lock()) self->readAddress();
    });
    FieldValues out;
    int32_t r = client->call(bluetoothSubsystem(), kSessionAttach,
                             {callbacks, std::string("sonivod"), 0u, 0u}, out, kCallTimeout);
    if (r != 0 || out.size() != 3) {
        platform::log::logDefault(
            SVDLogGeneral(), "[SVDBluetoothClient] No Bluetooth daemon (%d): no local Bluetooth address", r);
        return;
    }
    uint32_t session = std::get<uint32_t>(out[2]);
    out.clear();
    r = client->call(bluetoothSubsystem(), kLocalDeviceGetDefault, {session}, out, kCallTimeout);
    if (r != 0 || out.size() != 1) {
        platform::log::logDefault(SVDLogGeneral(), "[SVDBluetoothClient] No local Bluetooth device (%d)", r);
        return;
    }
    uint32_t device = std::get<uint32_t>(out[0]);
    out.clear();
    client->call(bluetoothSubsystem(), kLocalDeviceAddCallbacks,
                 {device, std::vector<uint32_t>{kStatusCallback, 0, 0}, 0u}, out, kCallTimeout);
    {
        std::lock_guard lock(mutex_);
        if (!active_) return;
        client_ = client;
        callbacks_ = callbacks;
        session_ = session;
        device_ = device;
    }
    readAddress();
}

bool SVDBluetoothClient::readAddress() {
    std::shared_ptr<platform::machrpc::Client> client;
    uint32_t device = 0;
    {
        std::lock_guard lock(mutex_);
        if (!active_ || !client_ || !device_) return false;
        client = client_;
        device = *device_;
    }
    FieldValues out;
    int32_t r =
        client->call(bluetoothSubsystem(), kLocalDeviceGetAddressString, {device, 18u}, out, kCallTimeout);
    if (r != 0 || out.size() != 1) return false;
    auto parsed = parseAddress(std::get<std::string>(out[0]));
    if (!parsed) return true;
    {
        std::lock_guard lock(mutex_);
        if (!active_ || address_ == parsed) return true;
        address_ = parsed;
    }
    auto handler = handler_;
    auto address = *parsed;
    queue_->async([weak = weak_from_this(), handler, address] {
        auto self = weak.lock();
        if (!self) return;
        {
            std::lock_guard lock(self->mutex_);
            if (!self->active_) return;
        }
        if (handler) handler(address);
    });
    return true;
}
