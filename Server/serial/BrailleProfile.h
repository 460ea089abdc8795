#pragma once

// Braille displays talk to the system over an RFCOMM serial link (the Serial Port service).
// The profile offers that link both ways (an RFCOMM server with its SDP record, and outgoing
// links to a device's serial port) and bridges each connected device to a local
// pseudo-terminal, whose name the braille service reports.

#include <cstdint>
#include <map>
#include <vector>

#include "Server/managers/Profile.h"
#include "Server/serial/ComPortHandler.h"
#include "stack/profiles/rfcomm.h"
#include "stack/profiles/sdp_db.h"

class BrailleProfile : public Profile, public ComPortHandler {
  public:
    static constexpr uint16_t kSerialPortClass = 0x1101;
    static constexpr uint16_t kFrameSize = 1007;
    static constexpr uint16_t kBufferSize = 15105;

    static BrailleProfile* instance();

    int registerProfile() override;
    int deregisterProfile() override;
    int cleanup() override;
    int connect(Device* device) override;
    int disconnect(Device* device) override;

    // The device's RFCOMM channel from its cached Serial Port record: -1 without one (305 is
    // then the connect result).
    static int rfcommChannel(Device* device, bool* hasRecord);
    uint8_t serverChannel() const { return serverChannel_; }

    // The stack's callbacks, with the stack lock held.
    void connectInd(const BD_ADDR* address, OI_RFCOMM_LINK_HANDLE handle);
    void linkOpened(OI_RFCOMM_LINK_HANDLE handle, OI_STATUS status);
    void linkClosed(OI_RFCOMM_LINK_HANDLE handle, OI_STATUS reason);
    void dataReceived(OI_RFCOMM_LINK_HANDLE handle, const OI_BYTE* data, OI_UINT16 length);
    void writeDone(OI_RFCOMM_LINK_HANDLE handle, OI_STATUS status);

  protected:
    bool sendToDevice(Device* device, const uint8_t* bytes, size_t length) override;
    void terminalDrained(Device* device) override;

  private:
    BrailleProfile();

    uint32_t recordHandle_ = 0;
    uint8_t serverChannel_ = 0;
    bool registered_ = false;
    // The bytes of each link's write in flight: the stack keeps the pointer until the
    // confirmation. Under the stack lock.
    std::map<OI_RFCOMM_LINK_HANDLE, std::vector<uint8_t>> sending_;
};
