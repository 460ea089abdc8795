#include "Server/platform/IdleSleepAssertion.h"

#include <atomic>

#include "Server/platform/LogCategories.h"
#include "platform/sysstate/SystemState.h"
#include "stack/runtime/osport.h"

namespace {

uint32_t assertIdleSleep(const char* kind, uint32_t level, const std::string& name) {
    auto id = platform::sysstate::createPowerAssertion(kind, level, name);
    if (!id) {
        platform::log::logError(logHandle(LogCategory::Core), "Failed to create power assertion \"%{public}s\"",
                                name.c_str());
        return 0;
    }
    return *id;
}

}  // namespace

IdleSleepAssertion::IdleSleepAssertion(const std::string& name)
    : id_(assertIdleSleep(platform::sysstate::kPreventUserIdleSystemSleep, platform::sysstate::kPowerAssertionLevelOn,
                          name)) {}

IdleSleepAssertion::~IdleSleepAssertion() {
    if (id_ != 0) platform::sysstate::releasePowerAssertion(id_);
}

std::unique_ptr<IdleSleepAssertion> IdleSleepAssertion::create(const std::string& name) {
    return std::make_unique<IdleSleepAssertion>(name);
}

void installStackPowerAssertionService() {
    // The stack creates and releases its one assertion in turn on its own serial queue.
    static std::atomic<uint32_t> held{0};
    static const OI_POWER_ASSERTION_SERVICE service = {
        [](void*, const char* kind, OI_UINT32 level, const char* name) -> OI_BOOL {
            const uint32_t id = assertIdleSleep(kind, level, name);
            held = id;
            return id != 0 ? TRUE : FALSE;
        },
        [](void*) {
            if (uint32_t id = held.exchange(0)) platform::sysstate::releasePowerAssertion(id);
        },
        nullptr,
    };
    OI_Port_SetPowerAssertionService(&service);
}
