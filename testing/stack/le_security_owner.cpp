#include "testing/stack/le_security_owner.h"

#include <cstring>
#include <istream>
#include <string>

#include "stack/runtime/dispatch.h"
#include "testing/stack/secmgr_ese.h"
#include "testing/stack/two_stack_fixture.h"

namespace leowner {

namespace {

using l2captest::Bytes;

OwnerState ownerState;  // stack lock

void (*g_pairedHook)(OI_STATUS) = nullptr;

void event(const std::string& line) {
    l2captest::recorder.events.push_back(line);
}

struct Posted {
    OI_UINT8 address[OI_LE_ADDR_SIZE];
    OI_UINT8 rand[8];
    OI_UINT16 ediv;
    OI_UINT32 kind;
    OI_UINT32 value;
};

void post(DISPATCH_CB_FUNC fn, const OI_UINT8* address, Posted p = {}) {
    std::memcpy(p.address, address, OI_LE_ADDR_SIZE);
    OI_DISPATCH_ARG arg;
    Dispatch_SetArg(arg, p);
    OI_Dispatch_RegisterFunc(fn, &arg, nullptr);
}

void answerKey(OI_DISPATCH_ARG* arg) {
    const Posted p = Dispatch_GetArg(arg, Posted);
    const LE_SECURITY_KEYS& k = ownerState.keys;
    if (!(k.presence & LE_KEYS_LOCAL_LTK) && !(k.presence & LE_KEYS_LOCAL_EDIV)) {
        LE_Security_LongTermKeyRequestReply(p.address, p.rand, p.ediv, 0, 0);
        return;
    }
    LE_Security_LongTermKeyRequestReply(p.address, p.rand, p.ediv, k.localLtkSize, k.localLtkType);
}

void answerKeys(OI_DISPATCH_ARG* arg) {
    const Posted p = Dispatch_GetArg(arg, Posted);
    const LE_SECURITY_KEYS none{};
    LE_Security_KeysReply(p.address, ownerState.encryptOnConnect ? &ownerState.keys : &none);
}

void answerPairing(OI_DISPATCH_ARG* arg) {
    LE_Security_PairingRequestReply(Dispatch_GetArg(arg, Posted).address, 1, 0x01);
}

void answerSecurity(OI_DISPATCH_ARG* arg) {
    LE_Security_SecurityRequestReply(Dispatch_GetArg(arg, Posted).address, 1, &ownerState.keys);
}

void answerUser(OI_DISPATCH_ARG* arg) {
    const Posted p = Dispatch_GetArg(arg, Posted);
    if (p.kind == LE_SMP_DISPLAY_SC_OOB) {
        const Bytes& r = ownerState.oobPeerR;
        const Bytes& c = ownerState.oobPeerC;
        LE_Security_SetRemoteOobData(p.address, r.empty() ? nullptr : r.data(),
                                     c.empty() ? nullptr : c.data(),
                                     ownerState.ownSet ? &ownerState.own : nullptr);
        return;
    }
    LE_Security_PasskeyReply(p.address, p.value);
}

void storeKey(OI_UINT8 type, const OI_BYTE* data, OI_UINT16 length) {
    LE_SECURITY_KEYS& k = ownerState.keys;
    const auto u16 = [&] { return static_cast<OI_UINT16>(data[0] | data[1] << 8); };
    switch (type) {
        case LE_SMP_KEY_PEER_LTK:
            std::memcpy(k.peerLtk, data, 16);
            k.presence |= LE_KEYS_PEER_LTK;
            break;
        case LE_SMP_KEY_PEER_KEY_SIZE:
            k.peerLtkSize = data[0];
            break;
        case LE_SMP_KEY_PEER_LTK_TYPE:
            k.peerLtkType = data[0];
            break;
        case LE_SMP_KEY_PEER_EDIV:
            k.peerEdiv = u16();
            k.presence |= LE_KEYS_PEER_EDIV;
            break;
        case LE_SMP_KEY_PEER_RAND:
            std::memcpy(k.peerRand, data, 8);
            k.presence |= LE_KEYS_PEER_RAND;
            break;
        case LE_SMP_KEY_LOCAL_LTK:
            std::memcpy(k.localLtk, data, 16);
            k.presence |= LE_KEYS_LOCAL_LTK;
            break;
        case LE_SMP_KEY_LOCAL_KEY_SIZE:
            k.localLtkSize = data[0];
            break;
        case LE_SMP_KEY_LOCAL_LTK_TYPE:
            k.localLtkType = data[0];
            break;
        case LE_SMP_KEY_LOCAL_EDIV:
            k.localEdiv = u16();
            k.presence |= LE_KEYS_LOCAL_EDIV;
            break;
        case LE_SMP_KEY_LOCAL_RAND:
            std::memcpy(k.localRand, data, 8);
            k.presence |= LE_KEYS_LOCAL_RAND;
            break;
        case LE_SMP_KEY_PEER_IRK:
            std::memcpy(k.peerIrk, data, 16);
            k.presence |= LE_KEYS_IRK;
            break;
        case LE_SMP_KEY_DERIVE_LINK_KEY:
            k.deriveLKLTK = data[0];  // 1 h6, 2 h7
            break;
        case LE_SMP_KEY_PEER_IDENTITY:
            std::memcpy(k.peerIdentityAddress, data, OI_LE_ADDR_SIZE);
            k.presence |= LE_KEYS_IDENTITY;
            break;
        default:
            break;
    }
    (void)length;
}

const LE_SMP_CALLBACKS kOwner = {
    [](const OI_UINT8* address, const OI_UINT8* rand, OI_UINT16 ediv, void*) {
        Posted p{};
        std::memcpy(p.rand, rand, 8);
        p.ediv = ediv;
        post(answerKey, address, p);
    },
    [](const OI_UINT8* address, void*) { post(answerKeys, address); },
    [](const OI_UINT8*, OI_UINT8 type, const OI_BYTE* data, OI_UINT16 length, void*) {
        event("key " + std::to_string(type) + " " + l2captest::hex(data, length));
        storeKey(type, data, length);
    },
    nullptr,
};

const LE_PAIRING_CALLBACKS kPairing = {
    [](const OI_UINT8* a, OI_UINT8, void*) { post(answerSecurity, a); },
    [](const OI_UINT8* a, void*) { post(answerPairing, a); },
    [](const OI_UINT8* a, OI_UINT32 kind, const OI_BYTE* value, void*) {
        const OI_UINT32 v =
            static_cast<OI_UINT32>(value[0] | value[1] << 8 | value[2] << 16 | value[3] << 24);
        event("user " + std::to_string(kind) + " " + std::to_string(v));
        Posted p{};
        p.kind = kind;
        // Confirmations and shown values are answered at once; an entry waits for its passkey.
        if (kind == LE_SMP_DISPLAY_ENTER_PASSKEY) {
            if (!ownerState.havePasskey) {
                ownerState.waitingForPasskey = true;
                std::memcpy(ownerState.waitingAddress, a, OI_LE_ADDR_SIZE);
                return;
            }
            p.value = ownerState.passkeyToEnter;
        } else if (kind == LE_SMP_DISPLAY_PASSKEY) {
            p.value = v;
        }
        post(answerUser, a, p);
    },
    nullptr,
};

const LE_SECURITY_CALLBACKS kListener = {
    [](OI_HCI_CONNECTION*, OI_STATUS status, OI_BOOL encrypted, void*) {
        event("enc " + std::to_string(status) + " " + (encrypted ? "1" : "0"));
    },
    [](const OI_UINT8*, const OI_UINT8*, OI_STATUS status, void*) {
        event("paired " + std::to_string(status));
        if (g_pairedHook) g_pairedHook(status);
    },
    nullptr,
};

OI_STATUS becomeOwnerImpl(OI_UINT8 input, OI_UINT8 output, OI_UINT8 sc, OI_UINT8 seed) {
    OI_UINT8 root[16];
    for (int i = 0; i < 16; ++i) root[i] = static_cast<OI_UINT8>(seed + i);
    OI_STATUS s = LE_Security_RegisterSmpCallbacks(&kOwner, input, output, sc, 0);
    if (s == OI_OK) s = LE_Security_RegisterPairingCallbacks(&kPairing);
    if (s == OI_OK) s = LE_Security_RegisterCallbacks(&kListener);
    if (s == OI_OK) s = LE_Security_SetRootKeys(root, root, root, root);
    ownerState.registered = s == OI_OK;
    return s;
}

void leaveOwnerImpl() {
    if (!ownerState.registered) return;
    LE_Security_UnregisterCallbacks(&kListener);
    LE_Security_UnregisterPairingCallbacks(&kPairing);
    LE_Security_UnregisterSmpCallbacks(&kOwner);
    ownerState = OwnerState{};
}

void enterPasskeyImpl(OI_UINT32 passkey) {
    ownerState.passkeyToEnter = passkey;
    ownerState.havePasskey = true;
    if (!ownerState.waitingForPasskey) return;
    ownerState.waitingForPasskey = false;
    Posted p{};
    p.value = passkey;
    post(answerUser, ownerState.waitingAddress, p);
}

Bytes word(std::istream& in) {
    std::string w;
    in >> w;
    return w == "-" ? Bytes{} : l2captest::unhex(w);
}

bool peerServe(const std::string& verb, std::istream& in, const BD_ADDR& target,
               std::vector<std::string>& out) {
    const std::vector<OI_UINT8> a = l2captest::leAddressOf(target);
    if (verb == "owner") {
        unsigned input = 0, output = 0, sc = 0, seed = 0;
        in >> input >> output >> sc >> seed;
        out.push_back("status " + std::to_string(becomeOwnerImpl(
                                      static_cast<OI_UINT8>(input), static_cast<OI_UINT8>(output),
                                      static_cast<OI_UINT8>(sc), static_cast<OI_UINT8>(seed))));
        return true;
    }
    if (verb == "noowner") {
        leaveOwnerImpl();
        return true;
    }
    if (verb == "forget") {
        ownerState.keys = LE_SECURITY_KEYS{};
        return true;
    }
    if (verb == "pair") {
        unsigned mitm = 0;
        in >> mitm;
        OI_HCI_CONNECTION* c = OI_HCI_LeConnectionFromAddr(a.data());
        out.push_back("status " + std::to_string(c ? LE_SMP_StartPairing(c, static_cast<OI_UINT8>(mitm))
                                                   : OI_STATUS_NOT_CONNECTED));
        return true;
    }
    if (verb == "passkey") {
        OI_UINT32 passkey = 0;
        in >> passkey;
        enterPasskeyImpl(passkey);
        return true;
    }
    if (verb == "oobgen") {
        ownerState.ownSet = LE_Security_GenerateOobData(&ownerState.own) == OI_OK;
        out.push_back("oob " + l2captest::hex(ownerState.own.r, 16) + " " +
                      l2captest::hex(ownerState.own.c, 16));
        return true;
    }
    if (verb == "oobpeer") {
        ownerState.oobPeerR = word(in);
        ownerState.oobPeerC = word(in);
        return true;
    }
    if (verb == "derivation") {
        // Whether this stack's SMP offers and takes the link-key bit of a Secure Connections
        // pairing.
        unsigned on = 0;
        in >> on;
        LE_Security_SetCrossTransportKeyDerivation(on ? TRUE : FALSE);
        out.push_back("status 0");
        return true;
    }
    if (verb == "linkkey") {
        OI_UINT8 key[16];
        OI_UINT8 type = 0;
        if (deriveLinkKey(ownerState.keys, key, &type) == OI_OK)
            out.push_back("linkkey " + std::to_string(type) + " " + l2captest::hex(key, 16));
        else
            out.push_back("linkkey none");
        return true;
    }
    if (verb == "oobflag") {
        unsigned on = 0;
        in >> on;
        out.push_back("status " +
                      std::to_string(LE_Security_SetOobPairing(a.data(), static_cast<OI_UINT8>(on))));
        return true;
    }
    return false;
}

const l2captest::PeerVerbs kVerbs = {nullptr, peerServe};

}  // namespace

OwnerState& state() {
    return ownerState;
}

OI_STATUS becomeOwner(OI_UINT8 input, OI_UINT8 output, OI_UINT8 secureConnections, OI_UINT8 seed) {
    return becomeOwnerImpl(input, output, secureConnections, seed);
}

void leaveOwner() {
    leaveOwnerImpl();
}

void enterPasskey(OI_UINT32 passkey) {
    enterPasskeyImpl(passkey);
}

bool registerPeerVerbs() {
    static const bool registered = l2captest::addPeerVerbs(&kVerbs);
    return registered;
}

OI_STATUS deriveLinkKey(const LE_SECURITY_KEYS& keys, OI_UINT8 key[16], OI_UINT8* linkKeyType) {
    OI_UINT8 ltkType = 0;
    const OI_STATUS s = LE_Security_DeriveLinkKeyForAddress(key, &ltkType, &keys);
    if (s != OI_OK) return s;
    if (ltkType != LE_KEY_SC_UNAUTHENTICATED && ltkType != LE_KEY_SC_AUTHENTICATED) return OI_STATUS_NOT_IMPLEMENTED;
    *linkKeyType = ltkType == LE_KEY_SC_AUTHENTICATED ? 5 : 4;
    return OI_OK;
}

std::string keepDerivedLinkKey() {
    const LE_SECURITY_KEYS& keys = ownerState.keys;
    if (!secmgrtest::ese || !(keys.presence & LE_KEYS_IDENTITY)) return "";
    OI_UINT8 key[16];
    OI_UINT8 type = 0;
    if (deriveLinkKey(keys, key, &type) != OI_OK) return "";
    BD_ADDR addr;
    std::memcpy(addr.addr, keys.peerIdentityAddress + 1, OI_BD_ADDR_BYTE_SIZE);
    const std::string address = secmgrtest::text(&addr);
    secmgrtest::ese->keys[address] = secmgrtest::Key{std::vector<OI_UINT8>(key, key + 16), type};
    std::memset(key, 0, sizeof key);
    return address;
}

void setPairedHook(void (*hook)(OI_STATUS status)) {
    g_pairedHook = hook;
}

}  // namespace leowner
