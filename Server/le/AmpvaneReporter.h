#pragma once

#include <cstdint>
#include <string>

#include "Server/core/apps/LeServices.h"

// Reports LE connection and scan activity and the amplifier use of audio sessions to the
// power-logging service: each operation sends one named event with one dictionary, as client
// 35. Stateless; callable from any thread.
class AmpvaneReporter : public LePowerLogApi {
  public:
    static constexpr int32_t kClientId = 35;
    static AmpvaneReporter* instance();

    void leConnectionRequest(const std::string& sessionId, bool connect, const LeDeviceId& device) override;
    void leConnectionStateEvent(bool connected, const LeDeviceId& device, const std::string& name) override;
    void leScanRequest(const std::string& sessionId, bool scan, bool allowDuplicates,
                       bool supportsBackgrounding) override;
    void leScanStateEvent(bool scanning, uint16_t interval, uint16_t window, bool passive, bool filterDuplicates,
                          bool whitelistOnly) override;
    void a2dpSession(uint32_t duration, uint32_t percentExternal, uint32_t percentInternal) override;
    void hfpSession(uint32_t duration, uint32_t percentExternalFirst, uint32_t percentInternalFirst,
                    uint32_t percentExternalSecond, uint32_t percentInternalSecond) override;

  private:
    AmpvaneReporter() = default;
};

// Installs the reporter in the LE services and the stack's power-log function.
void installAmpvaneReporter();
