#pragma once

#include <string>

// The companion-audio profile, as far as the audio devices reach it: the audio plug-in
// reports which side owns a device's connection. The profile itself is not built yet, so the
// report ends here.
class HXLPProfile {
  public:
    static HXLPProfile* instance();
    void setConnectionOwnership(const std::string& address, bool owned);
};
