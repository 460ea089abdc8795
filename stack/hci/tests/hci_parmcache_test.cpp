// The parameter cache: what each cached command leaves in it, the restore after a controller
// reset (order, skipped settings, controller errors ignored, local failures ending it), and a
// controller that forgot everything getting its settings back.

#include "stack/hci/hci_parmcache.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "stack/hci/hci_api.h"
#include "stack/hci/hci_init.h"
#include "stack/runtime/stackwrapper.h"
#include "testing/stack/hci_fixture.h"
#include "testing/stack/transport_fixture.h"

namespace {

using hcitest::Bytes;
using hcitest::HciFixture;
using hcitest::TransportFixture;

// Feeds raw HCI command packets and whole restore runs to the parameter cache, then checks the
// stored values and the commands sent back out. Packets built by command() reach the cache
// directly through cacheIt(), while other tests fill it by sending commands normally. ParmCache
// plays the controller by hand: each commandComplete() lets the restore put its next command into
// transport.packets, until the callback sets restoreStatus and counts the run in restores.
// ParmCacheOnController starts a transport against a simulated controller instead, so completions
// arrive later and are waited for with pumpUntil().
Bytes command(OI_UINT16 opcode, const Bytes& params) {
    Bytes p(4 + params.size());
    p[0] = 0x01;
    p[1] = (OI_BYTE)opcode;
    p[2] = (OI_BYTE)(opcode >> 8);
    p[3] = (OI_BYTE)params.size();
    for (size_t i = 0; i < params.size(); ++i) p[4 + i] = params[i];
    return p;
}

// The size passed is the whole packet, header included: two parameter bytes give 6. The cache
// compares it with the length byte inside the packet.
OI_STATUS cacheIt(const Bytes& p) {
    return OI_HCIParmCache(p.data(), (OI_UINT16)p.size());
}

class ParmCache : public HciFixture {
  protected:
    void SetUp() override {
        HciFixture::SetUp();
        // Marks all 36 x 8 command bits as supported, because the restore skips commands the
        // controller does not list. A test that wants a skip clears a single bit again.
        for (OI_UINT8 octet = 0; octet < 36; ++octet)
            for (OI_UINT8 bit = 0; bit < 8; ++bit) OI_HCI_SetSupportedCommandBit(octet, bit, TRUE);
        OI_HCIParmCache_Install();
        OI_HCIParmCache_Init();
        // The results are static and survive from one test to the next, so they are reset here.
        // 0xFFFF shows that no callback has run yet.
        restoreStatus = 0xFFFF;
        restores = 0;
    }
    void TearDown() override {
        OI_HCIParmCache_Uninstall();
        HciFixture::TearDown();
    }

    void startRestore() {
        ASSERT_EQ(OI_HCIParmCache_Restore([](OI_STATUS s) {
                      restoreStatus = s;
                      ++restores;
                  }),
                  OI_OK);
    }
    // Answers each command of the restore, with the error given for its opcode or success,
    // until the restore ends.
    void answerAll(const std::map<OI_UINT16, OI_UINT8>& errors = {}) {
        // Counting starts at packet 0, so transport.packets must hold nothing but restore commands
        // when this is called. Tests that sent something earlier clear it first.
        size_t answered = 0;
        while (restores == 0 && transport.packets.size() > answered) {
            const Bytes& p = transport.packets[answered++];
            // The opcode is copied out before commandComplete() runs, since that call can append
            // the next command to packets and leave p dangling.
            OI_UINT16 op = (OI_UINT16)(p[1] | p[2] << 8);
            auto e = errors.find(op);
            commandComplete(op, e == errors.end() ? 0 : e->second);
        }
    }
    // Finds the first packet with this opcode, or nullptr when none was sent. The pointer refers
    // into transport.packets and is good only until that list changes.
    const Bytes* sentWith(OI_UINT16 opcode) const {
        for (const Bytes& p : transport.packets)
            if ((OI_UINT16)(p[1] | p[2] << 8) == opcode) return &p;
        return nullptr;
    }

    // Static because the restore callback is a lambda without captures and can reach nothing that
    // belongs to the test object.
    static inline OI_STATUS restoreStatus;
    static inline int restores;
};

TEST_F(ParmCache, PacketsFillTheirFields) {
    const OI_HCI_PARM_CACHE_VALUES* v = OI_HCIParmCache_Values();
    EXPECT_EQ(cacheIt(command(0x0C18, {0x34, 0x12})), OI_OK);
    EXPECT_EQ(v->pageTimeout, 0x1234);
    // One command can fill two fields: bytes 0-1 are the interval and bytes 2-3 the window, each
    // low byte first.
    EXPECT_EQ(cacheIt(command(0x0C1C, {0x00, 0x10, 0x24, 0x00})), OI_OK);
    EXPECT_EQ(v->pageScanInterval, 0x1000);
    EXPECT_EQ(v->pageScanWindow, 0x0024);
    EXPECT_EQ(cacheIt(command(0x080F, {0x05, 0x01})), OI_OK);
    EXPECT_EQ(v->defaultLinkPolicySettings, 0x0105);  // both bytes kept
    // Class of device and inquiry power have a valid flag, which stays false until a value is
    // written. The restore relies on it to leave out settings nobody chose.
    EXPECT_FALSE(v->classOfDeviceValid);
    EXPECT_EQ(cacheIt(command(0x0C24, {0x0C, 0x02, 0x5A})), OI_OK);
    EXPECT_TRUE(v->classOfDeviceValid);
    // Three bytes, lowest first: 0x0C + (0x02 << 8) + (0x5A << 16) = 0x5A020C.
    EXPECT_EQ(v->classOfDevice, 0x5A020Cu);
    EXPECT_EQ(cacheIt(command(0x0C59, {0xF6})), OI_OK);
    EXPECT_TRUE(v->inquiryTxPowerValid);
    EXPECT_EQ(v->inquiryTxPowerLevel, 0xF6);
    // One FEC byte followed by 240 bytes of data, so parameter byte 240 ends up in eirData[239].
    Bytes eir(241, 0);
    eir[0] = 1;
    eir[1] = 0x09;
    eir[240] = 0xEE;
    EXPECT_EQ(cacheIt(command(0x0C52, eir)), OI_OK);
    EXPECT_EQ(v->eirFecRequired, 1);
    EXPECT_EQ(v->eirData[0], 0x09);
    EXPECT_EQ(v->eirData[239], 0xEE);
    EXPECT_EQ(assertions(), 0);
}

TEST_F(ParmCache, BadPacketsChangeNothing) {
    const OI_HCI_PARM_CACHE_VALUES before = *OI_HCIParmCache_Values();
    // Length byte 2, packet length 5.
    Bytes p = command(0x0C18, {0x34, 0x12});
    EXPECT_EQ(OI_HCIParmCache(p.data(), 5), OI_STATUS_INVALID_PARAMETERS);
    // An opcode the cache does not keep is an error in the return value and the log, but raises no
    // assertion.
    EXPECT_EQ(cacheIt(command(0x0C03, {})), OI_STATUS_INTERNAL_ERROR);
    EXPECT_TRUE(logged("OI_HCIParmCache, unknown opcode"));
    EXPECT_EQ(assertions(), 0);
    // Shorter than the field: reported, field unchanged.
    EXPECT_EQ(cacheIt(command(0x0C1C, {0x00, 0x10})), OI_OK);
    // One byte where three are needed. The command still returns OI_OK; the assertion is the only
    // sign that the field was left alone.
    EXPECT_EQ(cacheIt(command(0x0C24, {0x0C})), OI_OK);
    EXPECT_EQ(OI_HCIParmCache(nullptr, 0), OI_STATUS_INVALID_PARAMETERS);
    // The two short packets and the null packet assert once each; the length mismatch and the
    // unknown opcode do not.
    EXPECT_EQ(assertions(), 3);
    EXPECT_EQ(memcmp(&before, OI_HCIParmCache_Values(), sizeof before), 0);
}

TEST_F(ParmCache, RestoreOfTheDefaultsSkipsWhatWasNeverWritten) {
    startRestore();
    answerAll();
    EXPECT_EQ(restoreStatus, OI_OK);
    EXPECT_FALSE(OI_HCIParmCache_RestoreRunning());
    // The order is part of the contract. Class of device and inquiry power are missing because
    // their valid flags are still false, which leaves 22 commands.
    EXPECT_EQ(transport.opcodes(),
              (std::vector<OI_UINT16>{0x0C16, 0x0C18, 0x0C1A, 0x0C1C, 0x0C1E, 0x0C20, 0x0C22, 0x0C26, 0x0C2A,
                                      0x0C2C, 0x0C2F, 0x0C3C, 0x0C3E, 0x0C43, 0x0C45, 0x0C47, 0x0C49, 0x080F,
                                      0x0C3F, 0x0C56, 0x0C5B, 0x0C52}));
    EXPECT_EQ(*sentWith(0x0C18), command(0x0C18, {0x00, 0x20}));
    EXPECT_EQ(*sentWith(0x0C1C), command(0x0C1C, {0x00, 0x08, 0x12, 0x00}));
    EXPECT_EQ(*sentWith(0x080F), command(0x080F, {0x0F, 0x00}));
    // Seven bits in the first byte and 9 x 8 in the rest make 79, one for each Bluetooth channel,
    // so the default map excludes none.
    EXPECT_EQ(*sentWith(0x0C3F), command(0x0C3F, {0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(sentWith(0x0C52)->size(), 4u + 241u);
}

TEST_F(ParmCache, RestoreWritesWhatWasSentThroughTheCommandPath) {
    ASSERT_EQ(OI_HCI_SendCommand(OI_HCI_CMD_WRITE_CLASS_OF_DEVICE, nullptr, 0x5A020C), OI_OK);
    commandComplete(0x0C24, 0);
    ASSERT_EQ(OI_HCI_SendCommand(OI_HCI_CMD_WRITE_DEFAULT_LINK_POLICY_SETTINGS, nullptr, 0x0105), OI_OK);
    // The cache keeps the requested value whatever status the controller returns, so a restore
    // tries the rejected setting again.
    commandComplete(0x080F, 0x12);  // rejected by the controller: still what was asked for
    ASSERT_EQ(OI_HCI_SendCommand(OI_HCI_CMD_WRITE_INQUIRY_TRANSMIT_POWER_LEVEL, nullptr, (OI_INT8)-10),
              OI_OK);
    commandComplete(0x0C59, 0);
    // Drops the three commands sent above, so that answerAll() starts at the first restore command
    // and the count below covers the restore alone.
    transport.packets.clear();

    startRestore();
    answerAll();
    EXPECT_EQ(restoreStatus, OI_OK);
    // The 22 default commands plus class of device, which goes first, and inquiry power, which
    // goes last.
    ASSERT_EQ(transport.packets.size(), 24u);  // no PIN type written
    EXPECT_EQ(transport.packets.front(), command(0x0C24, {0x0C, 0x02, 0x5A}));
    EXPECT_EQ(*sentWith(0x080F), command(0x080F, {0x05, 0x01}));
    EXPECT_EQ(transport.packets.back(), command(0x0C59, {0xF6}));
}

TEST_F(ParmCache, ControllerErrorsAreIgnoredLocalFailuresEndTheRestore) {
    // Write Inquiry Scan Type not listed by the controller: skipped without a word.
    const OI_HCI_CMD_DESC* d = OI_HCI_GetCmdDescriptor(106);
    // The descriptor holds a mask while the setter wants a bit number, so the count of trailing
    // zeros converts it: mask 0x10 gives bit 4.
    OI_HCI_SetSupportedCommandBit(d->supportedOctet, (OI_UINT8)__builtin_ctz(d->supportedMask), FALSE);
    startRestore();
    answerAll({{0x0C22, 0x01}, {0x0C26, 0x11}});
    EXPECT_EQ(restoreStatus, OI_OK);
    EXPECT_NE(sentWith(0x0C3F), nullptr);  // after the rejected Write Encryption Mode
    EXPECT_TRUE(logged("Assuming unsupported command"));
    EXPECT_TRUE(logged("Unsupported command"));
    // The unsupported command is never sent, and the restore carries on with the one after it,
    // 0x0C45.
    EXPECT_EQ(sentWith(0x0C43), nullptr);
    EXPECT_NE(sentWith(0x0C45), nullptr);
    EXPECT_FALSE(logged("OI_HCICMD_WriteInquiryScanType failed"));

    transport.packets.clear();
    // Without this the count below would include the first restore.
    restores = 0;
    startRestore();
    commandComplete(0x0C16, 0);
    transport.mode = hcitest::TestTransport::Fail;  // the next send fails locally
    // Completing 0x0C18 makes the restore send its next command from inside this call. That send
    // fails, so the callback has already run when the call returns.
    commandComplete(0x0C18, 0);
    EXPECT_EQ(restores, 1);
    EXPECT_EQ(restoreStatus, OI_HCITRANS_IO_ERROR);
    EXPECT_TRUE(logged("commonRestoreCb"));
    EXPECT_FALSE(OI_HCIParmCache_RestoreRunning());
}

TEST_F(ParmCache, AbortEndsARunningRestoreOnly) {
    // With no restore running there is no callback to call, so the abort must do nothing.
    OI_HCIParmCache_AbortRestore(OI_HCI_TRANSPORT_RESET);
    EXPECT_EQ(restores, 0);
    startRestore();
    commandComplete(0x0C16, 0);
    OI_HCIParmCache_AbortRestore(OI_HCI_TRANSPORT_RESET);
    EXPECT_EQ(restores, 1);
    EXPECT_EQ(restoreStatus, OI_HCI_TRANSPORT_RESET);
    commandComplete(0x0C18, 0);  // the answer to the command in flight finds no restore
    EXPECT_TRUE(logged("Orphaned parm chache callback"));
    EXPECT_EQ(restores, 1);
}

// The daemon's reaction to a hardware error: reset, then tell the HCI layer.
void onHardwareError(OI_UINT8, const OI_HCI_EVENT_PARAM*, OI_UINT16) {
    // The HCI layer is told only once the reset has succeeded; a failed reset leaves it
    // uninformed.
    OI_HCI_Reset([](OI_STATUS s) {
        if (s == OI_OK) OI_HCIIfc_DeviceHasBeenReset();
    });
}

class ParmCacheOnController : public TransportFixture {
  protected:
    void SetUp() override {
        TransportFixture::SetUp();
        OI_HCIParmCache_Install();
        OI_HCIParmCache_Init();
        OI_HCI_SetEventHandler(OI_HCIEV_HARDWARE_ERROR, onHardwareError);
        std::string base = root.path() + "/ctrl";
        // The FIFOs must exist before the transport is started on the same base path.
        ASSERT_TRUE(controller->openFifos(base));
        startTransport("VIRT:VIRT:" + base);
    }
    void TearDown() override {
        OI_HCIParmCache_Uninstall();
        TransportFixture::TearDown();
    }

    // Sends under the lock and waits for the completion; the status.
    template <typename... Args>
    OI_STATUS send(OI_UINT8 index, Args... args) {
        // Cleared before the send, so that a completion left from an earlier command cannot end
        // the wait.
        done = false;
        OI_StackLock();
        // The status is stored before done is set, because done is what ends the wait. The lock
        // covers the send alone and is released before pumping.
        OI_STATUS s = OI_HCI_SendCommand(index, [](OI_STATUS st) { status = st, done = true; }, args...);
        OI_StackUnlock();
        if (s != OI_OK) return s;
        EXPECT_TRUE(pumpUntil([] { return done; }));
        return status;
    }
    static inline OI_STATUS status;
    static inline bool done;
    static inline OI_UINT32 u;
};

TEST_F(ParmCacheOnController, SettingsComeBackAfterTheControllerIsReset) {
    ASSERT_EQ(runInitChain(), OI_HCI_STATE_READY);
    ASSERT_EQ(send(OI_HCI_CMD_WRITE_CLASS_OF_DEVICE, 0x5A020C), OI_OK);
    ASSERT_EQ(send(OI_HCI_CMD_WRITE_PAGE_TIMEOUT, 0x1234), OI_OK);
    ASSERT_EQ(send(OI_HCI_CMD_WRITE_SCAN_ENABLE, 3), OI_OK);
    ASSERT_EQ(send(50, 0x0005), OI_OK);

    controller->hardwareError(0x01);
    // The pending state has to be seen first. The wait further down accepts any state other than
    // the two reset states, so the READY from before the error would satisfy it at once.
    ASSERT_TRUE(pumpUntil([] { return OI_HCI_GetState() == OI_HCI_STATE_RESET_PENDING; }));
    advance(1000);
    ASSERT_TRUE(pumpUntil([] { return OI_HCI_GetState() != OI_HCI_STATE_RESETTING &&
                                      OI_HCI_GetState() != OI_HCI_STATE_RESET_PENDING; }));
    // The wait also ends in a failure state, hence the separate check for READY.
    ASSERT_EQ(OI_HCI_GetState(), OI_HCI_STATE_READY);

    // Read back from the controller itself.
    auto read = [this](OI_UINT8 index, OI_HCI_CMD_CB cb) {
        done = false;
        // A value none of the reads expects, so a callback that never ran cannot pass for a match.
        u = 0xFFFFFFFF;
        OI_StackLock();
        OI_STATUS s = OI_HCI_SendCommandArgs(index, cb, 0, nullptr);
        OI_StackUnlock();
        EXPECT_EQ(s, OI_OK);
        EXPECT_TRUE(pumpUntil([] { return done; }));
        return u;
    };
    // Each read command completes with its own parameter list, so the callback is cast to the
    // general type. The unary plus turns the lambda into a plain function pointer, which the cast
    // needs.
    EXPECT_EQ(read(OI_HCI_CMD_READ_CLASS_OF_DEVICE,
                   reinterpret_cast<OI_HCI_CMD_CB>(+[](OI_STATUS, OI_UINT32 cod, OI_UINT8) { u = cod, done = true; })),
              0x5A020Cu);
    auto u16 = reinterpret_cast<OI_HCI_CMD_CB>(+[](OI_STATUS, OI_UINT16 v) { u = v, done = true; });
    EXPECT_EQ(read(67, u16), 0x1234u);
    EXPECT_EQ(read(49, u16), 0x0005u);
    EXPECT_EQ(read(69, reinterpret_cast<OI_HCI_CMD_CB>(+[](OI_STATUS, OI_UINT8 v) { u = v, done = true; })), 3u);
    EXPECT_EQ(controller->violations(), std::vector<std::string>{});
}

}  // namespace
