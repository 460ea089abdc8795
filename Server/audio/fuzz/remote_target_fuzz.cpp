// What a controller may send the AVRCP target, with what the media system may answer: the
// first bytes are a GetElementAttributes answer (label, requested ids, the track's numbers and
// texts) that the target turns into its attribute table and sends; the rest are AVCTP packets
// on the control channel (metadata commands, continue and abort among them) as in the stack's
// AVCTP fuzzer. The connection then drops, which must free every table the target kept.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "Server/audio/RemoteClient.h"
#include "Server/managers/DeviceManager.h"
#include "stack/l2cap/l2cap_init.h"
#include "stack/profiles/avctp.h"
#include "stack/profiles/avrcp.h"
#include "stack/profiles/sdp_db.h"
#include "stack/runtime/config.h"
#include "stack/runtime/dispatch.h"
#include "stack/runtime/osport.h"
#include "stack/runtime/stackwrapper.h"

namespace {

struct Reader {
    const uint8_t* data;
    size_t size, pos = 0;
    uint8_t u8() { return pos < size ? data[pos++] : 0; }
    uint32_t u32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = v << 8 | u8();
        return v;
    }
    std::string text() {
        size_t n = size_t(u8()) * 4;
        if (n > size - pos) n = size - pos;
        std::string t(reinterpret_cast<const char*>(data + pos), n);
        pos += n;
        return t;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = [] {
        OI_MEMMGR_Init(nullptr);
        OI_L2CAP_RegisterDefaultConfig();
        OI_AVRCP_RegisterDefaultConfig();
        OI_ConfigTable_Init();
        OI_Dispatch_Init(nullptr, nullptr);
        if (OI_SDPDB_Init() != OI_OK) abort();
        if (RemoteClient::instance()->registerProfile() != 0) abort();
        return true;
    }();
    (void)ready;
    if (size < 1) return 0;
    Reader r{data, size};
    const BD_ADDR addr{{1, 2, 3, 4, 5, 6}};
    const OI_UINT16 mtu = OI_UINT16(48 + r.u8());
    if (AVCTP_AddTestConnection(&addr, 0x40, 0x41, mtu, mtu) != OI_OK) abort();
    if (AVRCP_AddTestConnection(&addr) != OI_OK) abort();

    const uint8_t label = r.u8() & 0x0F;
    std::vector<uint32_t> ids(r.u8() % 16);
    for (uint32_t& id : ids) id = r.u8() % 10;
    AVRCPElementAttributes element;
    element.trackNumber = r.u32();
    element.totalTracks = r.u32();
    element.playingTime = r.u32();
    element.title = r.text();
    element.artist = r.text();
    element.album = r.text();
    element.genre = r.text();
    RemoteClient::instance()->answerElementAttributes(addr, label, ids, element);

    while (r.pos < size) {
        size_t length = r.u8() & 0x7F;
        if (length == 127 && r.pos < size) length = r.u8();
        if (length > size - r.pos) length = size - r.pos;
        std::vector<OI_BYTE> copy(data + r.pos, data + r.pos + length);
        OI_StackLock();
        AVCTP_RecvDataInd(0x40, copy.data(), OI_UINT16(length));
        OI_StackUnlock();
        r.pos += length;
    }
    OI_StackLock();
    AVCTP_DropTestConnection(&addr);
    OI_StackUnlock();
    Device* device = DeviceManager::instance() ? DeviceManager::instance()->getDevice(addr, false) : nullptr;
    if (device && RemoteClient::instance()->hasPendingContinuation(device, 0x20)) abort();
    return 0;
}
