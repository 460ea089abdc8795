#include "Server/accessory/AccessoryManager.h"
#include "Server/core/Managers.h"

void installAccessoryComponent() {
    setManagerHooks(ManagerSlot::AccessoryManager,
                    {[] { AccessoryManager::instance()->init(); }, [] { AccessoryManager::instance()->shutdown(); }});
    installAccessoryRoutines();
}
