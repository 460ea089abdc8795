#pragma once

// A daemon side of the security manager for tests: an ESE table and a security database that
// record every call, keep link keys per address and answer the controller's requests as the
// test configures them.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "stack/classic/secmgr.h"

namespace secmgrtest {

struct Key {
    std::vector<OI_UINT8> bytes;
    OI_UINT32 type = 0;
};

struct TestEse {
    // How the pairing layer answers; nullopt: it does not answer (the user never does).
    OI_UINT8 ioCapability = 1;  // display yes/no
    std::optional<bool> confirm = true;
    std::optional<OI_UINT32> passkey;
    std::optional<std::string> pin;
    // The peer's OOB hash C and randomizer R, when we hold them (also sets our OOB flag).
    std::optional<std::pair<std::vector<OI_UINT8>, std::vector<OI_UINT8>>> oob;
    OI_UINT32 defaultLevel = 2;
    OI_UINT32 serviceLevel = 2;

    std::map<std::string, Key> keys;  // by address text
    std::vector<std::string> calls;   // "slotName" in call order
    std::vector<OI_STATUS> pairingResults;
    std::vector<OI_UINT32> numericValues;
    std::vector<OI_UINT32> displayedPasskeys;
    std::vector<bool> mitmFlags;
    std::vector<std::pair<OI_UINT8, OI_UINT8>> remoteIoCaps;
    std::vector<std::string> levelAskedFor;  // address of every getSecurityLevel

    size_t count(const std::string& slot) const;
};

extern TestEse* ese;
extern const OI_SECMGR_ESE_CALLBACKS eseTable;
extern const OI_SECMGR_SECURITY_DB dbTable;
std::string text(const BD_ADDR* addr);

// Registers the tables with a fresh TestEse.
void registerTables(TestEse& e);

}  // namespace secmgrtest
