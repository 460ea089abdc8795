/*
 * Registers the app-facing session classes and ties the application manager to the daemon's start,
 * stop and state dump. Installing only records hooks here: the manager itself is first asked for
 * when one of them runs.
 */
#include "Server/core/apps/AppsComponent.h"

#include "Server/core/Managers.h"
#include "Server/core/WorkQueue.h"
#include "Server/core/apps/AppManager.h"
#include "Server/core/messaging/LeHelperServiceClient.h"
#include "Server/core/messaging/TavelGeneralSession.h"
#include "Server/core/messaging/TavelLeSession.h"
#include "Server/core/messaging/TavelPipeSession.h"
#include "Server/platform/Fatal.h"

void installAppsComponent() {
    TavelLeSession::install();
    TavelPipeSession::install();
    TavelGeneralSession::install();
    // The first hook starts the manager, the second shuts it down. In the first, init() returns
    // before the helper client's work is queued, so that work can rely on an initialized manager.
    setManagerHooks(ManagerSlot::ApplicationManager, {[] {
                                                          AppManager::instance()->init();
                                                          // The link to the LE helper service
                                                          // lives on the LE queue from now on.
                                                          lowEnergyQueue().async(
                                                              [] { LeHelperServiceClient::instance(); });
                                                      },
                                                      [] { AppManager::instance()->shutdown(); }});
    // The lambda captures nothing and looks the manager up at dump time, so registering it doesn't
    // touch the manager.
    setStatedumpFunction(StatedumpSlot::ApplicationManager, [] { AppManager::instance()->statedump(); });
}
