#include "stack/hci/hci_trace_secrets.h"

#include <cstring>

#include "stack/hci/hci_trace.h"

namespace {

struct Field {
    OI_UINT16 id;  // opcode or event code
    OI_UINT8 offset;
    OI_UINT8 length;
};

// Command parameters.
const Field kCommands[] = {
    {0x040B, 6, 16},  // Link Key Request Reply: the link key
    {0x040D, 6, 17},  // PIN Code Request Reply: PIN length and PIN
    {0x042E, 6, 4},   // User Passkey Request Reply: the passkey
    {0x0430, 6, 32},  // Remote OOB Data Request Reply: hash C and randomizer R
    {0x0C11, 7, 16},  // Write Stored Link Key: the link key
    {0x2017, 0, 16},  // LE Encrypt: the key
    {0x2019, 2, 26},  // LE Start Encryption: random, diversifier and long-term key
    {0x201A, 2, 16},  // LE Long Term Key Request Reply: the long-term key
};

// Event parameters.
const Field kEvents[] = {
    {0x18, 6, 16},  // Link Key Notification: the link key
    {0x3B, 6, 4},   // User Passkey Notification: the passkey
};

// Return parameters of Command Complete, after the status byte.
const Field kReturns[] = {
    {0x0C57, 0, 32},  // Read Local OOB Data: hash C and randomizer R
    {0x2017, 0, 16},  // LE Encrypt: the encrypted data (key material)
    {0x2018, 0, 8},   // LE Rand: random numbers that become keys
};

// Key distribution on the LE Security Manager channel (CID 6): Encryption
// Information (LTK), Master Identification (EDIV, Rand), Identity Information (IRK) and
// Signing Information (CSRK).
bool smpKeyPdu(OI_UINT8 code) {
    return code == 0x06 || code == 0x07 || code == 0x08 || code == 0x0A;
}

void blank(OI_BYTE* p, OI_UINT16 n, OI_UINT32 offset, OI_UINT32 length) {
    if (offset >= n) return;
    memset(p + offset, 0, OI_MIN(length, (OI_UINT32)n - offset));
}

const Field* find(const Field* table, size_t count, OI_UINT16 id) {
    for (size_t i = 0; i < count; ++i) {
        if (table[i].id == id) return &table[i];
    }
    return NULL;
}

// For ACL data from the L2CAP header on: the offset of SMP key bytes, or -1.
int smpSecretOffset(const OI_BYTE* l2cap, OI_UINT16 n) {
    if (n < 5) return -1;
    OI_UINT16 cid = (OI_UINT16)(l2cap[2] | l2cap[3] << 8);
    return cid == 0x0006 && smpKeyPdu(l2cap[4]) ? 5 : -1;
}

// The resolving keys that vendor commands hand to the controller: the maker's family sends
// 0x00, the address and the key on 0xFEFF; the other family sub-opcode 0x02, then the key, on
// its LE meta command 0xFCE9.
void blankVendorKey(OI_UINT16 opcode, OI_BYTE* data, OI_UINT16 n) {
    if (n == 0) return;
    if (opcode == 0xFEFF && data[0] == 0x00) blank(data, n, 7, 16);
    if (opcode == 0xFCE9 && data[0] == 0x02) blank(data, n, 1, 16);
}

bool firstFragment(OI_UINT16 handleWord) {
    return ((handleWord >> 12) & 0x3) != 0x1;
}

}  // namespace

void HciTrace_RedactSent(OI_UINT8 type, OI_UINT16 header, OI_BYTE* data, OI_UINT16 n) {
    if (type == HCI_PACKET_COMMAND) {
        if (const Field* f = find(kCommands, OI_ARRAYSIZE(kCommands), header))
            blank(data, n, f->offset, f->length);
        blankVendorKey(header, data, n);
    } else if (type == HCI_PACKET_ACL && firstFragment(header)) {
        int off = smpSecretOffset(data, n);
        if (off >= 0) blank(data, n, (OI_UINT32)off, n);
    }
}

OI_BOOL HciTrace_HasSecrets(OI_UINT8 type, const OI_BYTE* p, OI_UINT16 n) {
    if (type == HCI_PACKET_EVENT && n >= 2) {
        if (find(kEvents, OI_ARRAYSIZE(kEvents), p[0])) return TRUE;
        if (p[0] == 0x15) return TRUE;  // Return Link Keys
        if (p[0] == 0x0E && n >= 5)
            return find(kReturns, OI_ARRAYSIZE(kReturns), (OI_UINT16)(p[3] | p[4] << 8)) != NULL;
        return FALSE;
    }
    if (type == HCI_PACKET_ACL && n >= 4) {
        return firstFragment((OI_UINT16)(p[0] | p[1] << 8)) &&
               smpSecretOffset(p + 4, (OI_UINT16)(n - 4)) >= 0;
    }
    return FALSE;
}

void HciTrace_RedactReceived(OI_UINT8 type, OI_BYTE* p, OI_UINT16 n) {
    if (type == HCI_PACKET_EVENT && n >= 2) {
        OI_BYTE* params = p + 2;
        OI_UINT16 pn = (OI_UINT16)(n - 2);
        if (const Field* f = find(kEvents, OI_ARRAYSIZE(kEvents), p[0])) {
            blank(params, pn, f->offset, f->length);
        } else if (p[0] == 0x15) {
            // Count, then address and key pairs.
            for (OI_UINT32 off = 1 + 6; off < pn; off += 22) blank(params, pn, off, 16);
        } else if (p[0] == 0x0E && n >= 5) {
            // Credits, opcode, status, then the return parameters.
            if (const Field* f = find(kReturns, OI_ARRAYSIZE(kReturns), (OI_UINT16)(p[3] | p[4] << 8))) {
                blank(params, pn, 4u + f->offset, f->length);
            }
        }
    } else if (type == HCI_PACKET_ACL && n >= 4) {
        int off = smpSecretOffset(p + 4, (OI_UINT16)(n - 4));
        if (off >= 0) blank(p, n, 4u + (OI_UINT32)off, n);
    }
}
