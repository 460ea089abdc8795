#pragma once

// The service (bit 0x2000) under which the service manager runs the braille profile; it
// names a connected device's terminal.

#include <cstdint>
#include <string>

#include "Server/managers/Service.h"

class BrailleProfile;

class BrailleService : public Service {
  public:
    static constexpr uint32_t kServiceMask = 0x2000;

    static BrailleService* instance();

    void updateServiceSupport(Device* device) override;
    // The terminal's name of a connected device; empty otherwise.
    std::string getDeviceInfoString(Device* device) override;
    int getDeviceCustomProperty(Device*, int, int* value) override;

  private:
    BrailleService();
    BrailleProfile* profile_;
};

// Adds the braille service to the service manager (which starts it where the system offers it).
void installBrailleComponent();
