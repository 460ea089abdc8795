/*
 * Passes the keybag's unlock on to the application manager, whether it arrives as a notification
 * or start() finds it already done. Both ways end in keybagUnlocked(), which hands the work to the
 * low energy queue. The mutex guards only listening_ and is released before each call into the
 * monitor.
 */
#include "Server/le/RestorationUnlockListener.h"

#include "Server/core/Managers.h"
#include "Server/core/WorkQueue.h"
#include "Server/core/apps/AppManager.h"

RestorationUnlockListener* RestorationUnlockListener::instance() {
    // Never deleted, so the pointer captured by queued work stays valid.
    static RestorationUnlockListener* listener = new RestorationUnlockListener();
    return listener;
}

void RestorationUnlockListener::start() {
    {
        std::lock_guard<std::mutex> lock(m_);
        if (listening_) return;
        listening_ = true;
    }
    // Joining before asking means an unlock that falls between the two steps is still notified.
    SystemMonitor::instance()->addKeybagUnlockListener(this);
    bool unlocked = false;
    if (SystemMonitor::instance()->isKeybagUnlocked(&unlocked) == 0 && unlocked) keybagUnlocked(true);
}

void RestorationUnlockListener::stop() {
    {
        std::lock_guard<std::mutex> lock(m_);
        if (!listening_) return;
        listening_ = false;
    }
    SystemMonitor::instance()->removeKeybagUnlockListener(this);
}

void RestorationUnlockListener::keybagUnlocked(bool unlockedSinceBoot) {
    // Off the notification's own thread: leaving the list may stop the monitor's source.
    lowEnergyQueue().async([this, unlockedSinceBoot] {
        // One unlock is all the application manager needs.
        if (unlockedSinceBoot) stop();
        AppManager::instance()->keybagUnlocked(unlockedSinceBoot);
    });
}

void installRestorationUnlockListener() {
    ManagerHooks apps = managerHooks(ManagerSlot::ApplicationManager);
    // The earlier hooks are captured by value and called from the new ones; either may be empty,
    // hence the checks.
    setManagerHooks(ManagerSlot::ApplicationManager, {[init = apps.init] {
                                                          if (init) init();
                                                          RestorationUnlockListener::instance()->start();
                                                      },
                                                      [shutdown = apps.shutdown] {
                                                          RestorationUnlockListener::instance()->stop();
                                                          if (shutdown) shutdown();
                                                      }});
}
