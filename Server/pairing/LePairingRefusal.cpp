#include "Server/pairing/LePairingRefusal.h"

#include <cstring>

#include "Server/core/Locks.h"
#include "Server/managers/StackEventListener.h"
#include "Server/managers/StackManager.h"
#include "Server/platform/LogCategories.h"
#include "stack/hci/hci_connection.h"
#include "stack/le/le_roles.h"
#include "stack/le/le_security.h"
#include "stack/le/le_smp.h"
#include "stack/runtime/dispatch.h"

namespace {

// Pairing Failed reason "Pairing Not Supported" (Core Vol 3, Part H, 3.5.5).
constexpr OI_UINT8 kReasonPairingNotSupported = 0x05;
// IO capabilities that give NoInputNoOutput.
constexpr OI_UINT8 kInputNone = 1;
constexpr OI_UINT8 kOutputNone = 16;

platform::log::Log* securityLog() {
    return logHandle(LogCategory::Security);
}

struct Request {
    OI_UINT8 address[OI_LE_ADDR_SIZE];
    OI_UINT8 rand[8];
    OI_UINT16 ediv;
};

// The answers run from the dispatcher, outside the stack's callback that asked.
void post(DISPATCH_CB_FUNC answer, const OI_UINT8* address, const OI_UINT8* rand = nullptr, OI_UINT16 ediv = 0) {
    Request r{};
    std::memcpy(r.address, address, OI_LE_ADDR_SIZE);
    if (rand) std::memcpy(r.rand, rand, sizeof r.rand);
    r.ediv = ediv;
    OI_DISPATCH_ARG arg;
    Dispatch_SetArg(arg, r);
    const OI_STATUS s = OI_Dispatch_RegisterFunc(answer, &arg, nullptr);
    if (s != OI_OK)
        platform::log::logError(securityLog(), "Could not queue the answer to an LE security request: %u",
                                static_cast<unsigned>(s));
}

void answerNoKey(OI_DISPATCH_ARG* arg) {
    const Request r = Dispatch_GetArg(arg, Request);
    LE_Security_LongTermKeyRequestReply(r.address, r.rand, r.ediv, 0, 0);
}

void answerNoKeys(OI_DISPATCH_ARG* arg) {
    static const LE_SECURITY_KEYS kNone{};
    LE_Security_KeysReply(Dispatch_GetArg(arg, Request).address, &kNone);
}

void refusePairing(OI_DISPATCH_ARG* arg) {
    const Request r = Dispatch_GetArg(arg, Request);
    OI_HCI_CONNECTION* link = OI_HCI_LeConnectionFromAddr(r.address);
    if (!link) {
        // The link went, or the address is the peer's resolved identity: the stack's own refusal.
        LE_Security_SecurityRequestReply(r.address, 0, nullptr);
        return;
    }
    platform::log::logDefault(securityLog(), "Refusing LE pairing: no LE security manager");
    LE_SMP_SendPairingFailed(link, kReasonPairingNotSupported, link->le.smpPairing);
}

const LE_SMP_CALLBACKS kSmp = {
    [](const OI_UINT8* address, const OI_UINT8* rand, OI_UINT16 ediv, void*) {
        post(answerNoKey, address, rand, ediv);
    },
    [](const OI_UINT8* address, void*) { post(answerNoKeys, address); },
    nullptr,
    nullptr,
};

const LE_PAIRING_CALLBACKS kPairing = {
    [](const OI_UINT8* address, OI_UINT8, void*) { post(refusePairing, address); },
    [](const OI_UINT8* address, void*) { post(refusePairing, address); },
    nullptr,  // no pairing is ever taken: the stack cancels any user request itself
    nullptr,
};

class LePairingRefusalListener : public StackEventListener {
  public:
    void stackDidStart() override {
        StackLockGuard lock;
        if (!LE_GAP_IsEnabled()) return;
        OI_STATUS s = LE_Security_RegisterSmpCallbacks(&kSmp, kInputNone, kOutputNone, 0, 0);
        if (s == OI_OK) s = LE_Security_RegisterPairingCallbacks(&kPairing);
        registered_ = s == OI_OK;
        if (!registered_)
            platform::log::logFault(securityLog(), "Could not register for LE security: %u", static_cast<unsigned>(s));
    }
    void stackWillStop() override {
        StackLockGuard lock;
        if (!registered_) return;
        registered_ = false;
        LE_Security_UnregisterPairingCallbacks(&kPairing);
        LE_Security_UnregisterSmpCallbacks(&kSmp);
    }

  private:
    bool registered_ = false;  // stack lock
};

}  // namespace

StackEventListener* lePairingRefusalListener() {
    static LePairingRefusalListener* listener = new LePairingRefusalListener();
    return listener;
}

void installLePairingRefusal() {
    StackManager::instance()->addListener(lePairingRefusalListener());
}
