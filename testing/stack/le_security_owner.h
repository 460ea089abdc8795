#pragma once

// A security owner for tests and benchmarks of LE pairing, the same code on both stacks of the
// two-stack harness: it takes the SMP, pairing and listener tables, answers from the
// dispatcher as the daemon does (pairing and security requests accepted; confirmations and
// shown passkeys answered at once; a passkey to enter waits for enterPasskey; out-of-band data
// from its state), keeps the keys reported to it and hands them back for key requests.
// Owner events on either side (event lines of the harness's recorder): "user KIND VALUE",
// "key TYPE HEX", "paired STATUS", "enc STATUS ENCRYPTED".
//
// Peer verbs: "owner IN OUT SC SEED" (the peer's owner with these capabilities and root keys
// made from SEED), "noowner", "forget" (its stored keys), "pair MITM" (the peer starts
// pairing), "passkey N" (the peer's user enters N), "oobgen" -> "oob R C" (the peer's own
// out-of-band data), "oobpeer R|- C|-" (what the peer's user gives as our data), "oobflag 0|1"
// (whether the peer has our out-of-band data), "derivation 0|1" (its SMP's cross-transport
// derivation), "linkkey" -> "linkkey TYPE HEX" or "linkkey none" (derived from its keys).
// Everything here runs under the stack lock.

#include <string>
#include <vector>

#include "stack/le/le_security.h"
#include "stack/le/le_smp.h"

namespace leowner {

struct OwnerState {
    LE_SECURITY_KEYS keys{};
    OI_UINT32 passkeyToEnter = 0;
    bool havePasskey = false;
    bool waitingForPasskey = false;
    OI_UINT8 waitingAddress[OI_LE_ADDR_SIZE]{};
    LE_SMP_OOB_BUNDLE own{};
    bool ownSet = false;
    std::vector<OI_BYTE> oobPeerR, oobPeerC;  // empty: the user has none of the peer's data
    bool registered = false;
    bool encryptOnConnect = true;  // false: a keys request is answered with no keys
};

OwnerState& state();
// input 1 none, 2 yes/no, 3 keyboard; output 16 none, 32 display.
OI_STATUS becomeOwner(OI_UINT8 input, OI_UINT8 output, OI_UINT8 secureConnections, OI_UINT8 seed);
// Gives the tables back and forgets the state.
void leaveOwner();
void enterPasskey(OI_UINT32 passkey);
// The peer verbs above; call it from a static initializer so that the peer process has them.
bool registerPeerVerbs();
// The classic link key derived from keys' Secure Connections LTK (h7 when keys say so) and
// its type, 4 from an unauthenticated LTK, 5 from an authenticated one; an error for any other.
OI_STATUS deriveLinkKey(const LE_SECURITY_KEYS& keys, OI_UINT8 key[16], OI_UINT8* linkKeyType);
// That key kept by the classic test security owner (secmgrtest::ese) for the LE peer's identity
// address, as a paired key; the address as text, "" when there is no owner, identity or key.
std::string keepDerivedLinkKey();
// Called (under the stack lock) after each pairing's completion with its status; null: none.
void setPairedHook(void (*hook)(OI_STATUS status));

}  // namespace leowner
