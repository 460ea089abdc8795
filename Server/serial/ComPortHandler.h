#pragma once

// Makes a Bluetooth serial link look like a local serial port: each connected device gets a
// pseudo-terminal in raw mode. What a local program writes to the terminal goes to the device
// through the owner's sendToDevice, one read in flight until the owner calls resumeReading;
// what the device sends is written into the terminal. Other processes open the terminal by its
// name (getPtyName).
//
// Locks: the table lock is never held while the owner is called, so an owner may call
// writeToPort under its own (the stack's) lock while a read hands bytes to it.

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Server/core/Locks.h"
#include "Server/core/WorkQueue.h"
#include "platform/queue/Source.h"

class Device;

class ComPortHandler {
  public:
    static constexpr uint8_t kModeWriteOnly = 2;
    // The line speed the terminal reports.
    static constexpr uint32_t kLineSpeed = 3145728;
    // After a failed read the source waits this long before it reads again.
    static constexpr uint64_t kReadRetryMs = 1000;

    // terminalBound: bytes queued for a terminal above which writeToPort reports the terminal
    // behind (the owner then holds its device back until terminalDrained).
    ComPortHandler(uint8_t mode, bool onePerDevice, uint32_t readSize, uint32_t terminalBound);
    virtual ~ComPortHandler();
    ComPortHandler(const ComPortHandler&) = delete;
    ComPortHandler& operator=(const ComPortHandler&) = delete;

    // True when the device has a port afterwards.
    bool openPort(Device* device);
    // The terminal's name; empty when the device has no port.
    virtual std::string getPtyName(Device* device);
    // Queues a copy of the bytes for the terminal (its slave side when toSlave). True when the
    // terminal is behind: more than the bound waits to be written. Nothing happens (false)
    // when the device has no port.
    bool writeToPort(Device* device, const uint8_t* bytes, size_t length, bool toSlave = false);
    void resumeReading(Device* device);
    // Closing happens on the dispatcher, one device at a time.
    void closePortLater(Device* device);
    void closeAllLater();

    // For tests: reads made from the device's terminal so far, whether its read source is
    // suspended, waiting for closing tasks already posted, and closing the handler's own
    // slave descriptor (so that a local program's close ends the terminal's other side).
    uint64_t readCountForTests(Device* device);
    bool isReadSuspendedForTests(Device* device);
    void drainForTests();
    void closeSlaveForTests(Device* device);

  protected:
    // Sends what was read from the device's terminal; false on failure. Runs on a reading
    // thread with no lock of the handler held.
    virtual bool sendToDevice(Device* device, const uint8_t* bytes, size_t length) = 0;
    // The device's terminal caught up after writeToPort reported it behind; from the port's
    // write queue, with no lock held.
    virtual void terminalDrained(Device*) {}

  private:
    struct Port;
    std::shared_ptr<Port> portFor(Device* device);
    void onReadable(Device* device, const std::weak_ptr<Port>& weak);
    void retryRead(Device* device, const std::weak_ptr<Port>& weak);
    void write(Device* device, const std::shared_ptr<Port>& port, const std::vector<uint8_t>& bytes,
               bool toSlave);
    void closePort(Device* device);

    const uint8_t mode_;
    const bool onePerDevice_;
    const uint32_t readSize_;
    const uint32_t terminalBound_;
    WorkQueue dispatcher_{"ComPortHandler Dispatcher"};
    std::map<Device*, std::shared_ptr<Port>> ports_;
    RecursiveMutex tableLock_;
};
