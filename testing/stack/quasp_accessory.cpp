#include "testing/stack/quasp_accessory.h"

#include <cctype>
#include <cstring>

#include "stack/classic/devmgr.h"
#include "stack/classic/secmgr.h"
#include "stack/hci/hci_init.h"
#include "stack/l2cap/chanman.h"
#include "stack/l2cap/l2cap_api.h"
#include "stack/l2cap/sar.h"
#include "stack/le/le_quasp.h"
#include "stack/runtime/mbuf.h"
#include "stack/runtime/osport.h"
#include "testing/stack/secmgr_ese.h"
#include "testing/stack/two_stack_fixture.h"

namespace qsptest {

using l2captest::Bytes;
using l2captest::hex;

namespace {

const char* const kModes[] = {"ok", "status0", "reject", "silent", "badtlv", "wrongkey", "early", nullptr};

struct Accessory {
    OI_L2CAP_CHANNEL* channel = nullptr;
    OI_BYTE key[16] = {};
    OI_UINT32 counter = 0;
    std::string mode;
    OI_BYTE nonceA[16] = {};
    OI_BYTE nonce[16] = {};  // the accessory's own ("peer nonce" on the device's side)
    void (*sink)(const std::string&) = nullptr;
} accessory;

void record(const std::string& line) {
    if (accessory.sink) accessory.sink(line);
}

void put16(Bytes& b, OI_UINT16 v) {
    b.push_back(static_cast<OI_BYTE>(v));
    b.push_back(static_cast<OI_BYTE>(v >> 8));
}

// Opcode 0x02: the accessory's sealed {own nonce, nonce A, own address} and its counter.
Bytes keysFrame() {
    OI_BYTE key[16];
    std::memcpy(key, accessory.key, 16);
    if (accessory.mode == "wrongkey") key[0] ^= 1;
    OI_BYTE siv[QSP_SIV_KEY_SIZE];
    QSP_DeriveSivKey(key, siv);
    OI_BYTE plain[38];
    std::memcpy(plain, accessory.nonce, 16);
    std::memcpy(plain + 16, accessory.nonceA, 16);
    std::memcpy(plain + 32, OI_HCI_GetLocalInfo()->localBdAddr.addr, 6);
    OI_BYTE blob[QSP_PEER_BLOB_SIZE];
    QSP_SivSeal(siv, nullptr, nullptr, 0, plain, sizeof plain, blob);
    Bytes f = {QSP_OP_KEYS, 1};
    if (accessory.mode == "badtlv") {
        f.push_back(3);
        put16(f, 0x0040);
        put16(f, 1);
        f.push_back(0xAA);
    } else {
        f.push_back(2);
    }
    put16(f, 0x0080);
    put16(f, sizeof blob);
    f.insert(f.end(), blob, blob + sizeof blob);
    put16(f, 0x0100);
    put16(f, 4);
    for (int i = 0; i < 4; ++i) f.push_back(static_cast<OI_BYTE>(accessory.counter >> (8 * i)));
    return f;
}

// Opcode 0x03 from the device: its sealed {nonce A, nonce B, our nonce, hint}. The link key
// follows from nonce B and our nonce.
void deviceBlob(OI_HCI_CONNECTION* link, const BD_ADDR& device, const OI_BYTE* payload, OI_UINT16 length) {
    if (length != 85 || payload[0] != 1) return record("bad length");
    OI_BYTE siv[QSP_SIV_KEY_SIZE];
    QSP_DeriveSivKey(accessory.key, siv);
    OI_BYTE plain[64];
    if (QSP_SivOpen(siv, nullptr, nullptr, 0, payload + 5, 80, plain) != OI_OK) return record("bad seal");
    if (std::memcmp(plain, accessory.nonceA, 16) != 0 || std::memcmp(plain + 32, accessory.nonce, 16) != 0)
        return record("bad nonces");
    OI_BYTE linkKey[16];
    QSP_DeriveLinkKey(plain + 16, accessory.nonce, linkKey);
    if (secmgrtest::ese)
        secmgrtest::ese->keys[secmgrtest::text(&device)] = secmgrtest::Key{Bytes(linkKey, linkKey + 16), 5};
    record("key " + hex(linkKey, 16) + " hint " + hex(plain + 48, 16));
    if (accessory.mode == "status0")
        sendFrame(link, {QSP_OP_STATUS, 1, 0});
    else if (accessory.mode == "reject")
        sendFrame(link, {QSP_OP_STATUS, 1, QSP_STATUS_NOT_VERIFIED});
    else
        sendFrame(link, {QSP_OP_CONFIRM, 1});
}

void receive(OI_HCI_CONNECTION* link, const OI_BYTE* data, OI_UINT16 length) {
    record("rx " + hex(data, length));
    BD_ADDR device;
    if (OI_DEVMGR_GetAclConnectionIds(link, &device) != OI_OK || length < 2) return;
    if (data[0] == QSP_OP_ADDRESS && length == 53) {
        // {3, hint TLV, nonce A TLV, counter TLV, 0, 0}
        std::memcpy(accessory.nonceA, data + 2 + 25, 16);
        if (accessory.mode == "silent") return;
        if (accessory.mode == "early") {
            sendFrame(link, {QSP_OP_CONFIRM, 1});
            return;
        }
        OI_RandomBytes(accessory.nonce, 16);
        sendFrame(link, keysFrame());
    } else if (data[0] == QSP_OP_CONFIRM) {
        deviceBlob(link, device, data + 2, static_cast<OI_UINT16>(length - 2));
    }
}

}  // namespace

OI_STATUS setUpAccessory(const std::string& keyHex, uint32_t counter, const std::string& mode,
                         void (*sink)(const std::string& line), bool ownLinkCallbacks) {
    bool known = false;
    for (const char* const* m = kModes; *m; ++m) known = known || mode == *m;
    bool hexDigits = keyHex.size() == 32;
    for (char c : keyHex) hexDigits = hexDigits && std::isxdigit(static_cast<unsigned char>(c));
    if (!known || !hexDigits) return OI_STATUS_INVALID_PARAMETERS;
    const Bytes k = l2captest::unhex(keyHex);
    std::memcpy(accessory.key, k.data(), 16);
    accessory.counter = counter;
    accessory.mode = mode;
    accessory.sink = sink;
    // The accessory's side of the authentication with the derived key.
    OI_SECMGR_InstallEventHandlers();
    if (accessory.channel) return OI_OK;
    OI_STATUS s = OI_ChanMan_AllocateFixedChannel(QSP_CID, 1, 8, 7, &accessory.channel, receive);
    if (s != OI_OK) return s;
    OI_L2CAP_GetFixedChannelInfo(accessory.channel)->mtu = 512;
    if (!ownLinkCallbacks) return OI_OK;
    static const OI_DEVMGR_EXTRA_CALLBACKS kGrow = {
        nullptr,
        [](OI_STATUS status, OI_HCI_CONNECTION* link, const BD_ADDR*, OI_UINT8, OI_UINT8) {
            if (status == OI_OK) linkUp(link);
        },
        nullptr};
    return OI_DEVMGR_EXTRA_Register_Connect_CB(&kGrow);
}

void linkUp(OI_HCI_CONNECTION* link) {
    if (accessory.channel && link) OI_Sar_SetMTU(link);
}

OI_STATUS sendFrame(OI_HCI_CONNECTION* link, const std::vector<OI_BYTE>& frame) {
    if (!link) return OI_STATUS_NOT_CONNECTED;
    OI_MBUF_STORAGE storage;
    OI_MBUF_Init(&storage.mbuf, 1);
    OI_STATUS s = OI_MBUF_Append(&storage.mbuf, frame.data(), static_cast<OI_UINT16>(frame.size()), MBUF_COPY);
    if (s == OI_OK) s = OI_L2CAP_WriteMBUF(nullptr, QSP_CID, link, &storage.mbuf, TRUE);
    OI_MBUF_Clear(&storage.mbuf);
    return s == OI_STATUS_SEND_COMPLETE ? OI_OK : s;
}


}  // namespace qsptest
