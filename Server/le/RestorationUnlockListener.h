#pragma once

#include <mutex>

#include "Server/managers/SystemMonitor.h"

// Carries the system keybag's first unlock to the application manager, which then reads the
// restoration file back. The application manager lives in the daemon core, which cannot see
// the system monitor; this listener sees both.
class RestorationUnlockListener : public SystemKeybagUnlockListener {
  public:
    static RestorationUnlockListener* instance();

    // Joins the system monitor's keybag listeners. A keybag already unlocked since boot is
    // reported to the application manager at once, as no notification will come for it.
    void start();
    void stop();
    void keybagUnlocked(bool unlockedSinceBoot) override;

  private:
    std::mutex m_;
    bool listening_ = false;
};

// Starts the listener right after the application manager (and stops it before), through the
// application manager's start-up hooks, which must be installed first.
void installRestorationUnlockListener();
