#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/queue/Queue.h"

namespace platform::machrpc {
class Client;
class Port;
}  // namespace platform::machrpc

// The local Bluetooth address as tethrad reports it ("BTLocalDeviceGetAddressString"), read
// when activated and again on every local-device callback; the handler runs on the client's
// queue whenever the address read differs from the last one. Without tethrad there is no
// address and the handler is not called until tethrad comes up: its start (and every power
// change) posts "com.zelko.bluetooth.power", on which an active client attaches when it has
// no session yet, or attaches again when its session died with an earlier tethrad.
class SVDBluetoothClient : public std::enable_shared_from_this<SVDBluetoothClient> {
  public:
    using AddressHandler = std::function<void(const std::vector<uint8_t>& address)>;

    static std::shared_ptr<SVDBluetoothClient> create(std::shared_ptr<platform::queue::Queue> queue,
                                                      AddressHandler handler);
    ~SVDBluetoothClient();

    void activate();
    void invalidate();
    // The address last read (six bytes), none before one was read.
    std::optional<std::vector<uint8_t>> address() const;

    // "AA:BB:CC:DD:EE:FF" as six bytes; none for anything else.
    static std::optional<std::vector<uint8_t>> parseAddress(const std::string& text);

  private:
    SVDBluetoothClient(std::shared_ptr<platform::queue::Queue> queue, AddressHandler handler);
    void attachAndRead();
    // False when tethrad did not answer (a session of a tethrad that has gone).
    bool readAddress();
    void tethradPosted();

    const std::shared_ptr<platform::queue::Queue> queue_;
    const AddressHandler handler_;
    // The calls wait for tethrad's answers, so they run on a queue of their own.
    const std::shared_ptr<platform::queue::Queue> rpcQueue_;
    mutable std::mutex mutex_;
    bool active_ = false;
    std::shared_ptr<platform::machrpc::Client> client_;
    std::shared_ptr<platform::machrpc::Port> callbacks_;
    std::optional<uint32_t> session_, device_;
    std::optional<std::vector<uint8_t>> address_;
    int powerToken_ = -1;
};
