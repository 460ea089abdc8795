// The GATT client's procedures against a raw ATT peer over the virtual air, which answers
// each request as a test scripts it: when each procedure asks again and from where, when it
// ends and with what, and the long write's comparison of every echo.

#include <gtest/gtest.h>

#include <functional>

#include "stack/le/le_att_client.h"
#include "stack/le/le_gap.h"
#include "stack/le/le_gatt_client.h"
#include "stack/le/tests/le_att_fixture.h"
#include "stack/runtime/stackwrapper.h"

namespace atttest {
namespace {

using l2captest::hex;

std::vector<std::string> got;  // the procedures' callbacks, one line each (stack lock held)

std::string uuidText(const LE_UUID& u) {
    OI_BYTE b[16];
    if (u.size != 2 && u.size != 4 && u.size != 16) return "-";
    LE_GAP_UuidToBytes(b, &u, 1);
    return hex(b, u.size);
}

// A list a procedure reported, as one line: the tag, the status, then each entry as `entry` writes it.
template <typename T, typename Entry>
void recordList(const char* tag, OI_STATUS s, const T* r, OI_UINT16 count, Entry entry) {
    std::string line = tag + (" " + std::to_string(s));
    for (OI_UINT16 i = 0; i < count; ++i) line += " " + entry(r[i]);
    got.push_back(line);
}

void onServices(OI_STATUS s, const LE_GATT_SERVICE* r, OI_UINT16 count, void*) {
    recordList("services", s, r, count, [](const LE_GATT_SERVICE& e) {
        return std::to_string(e.startHandle) + "-" + std::to_string(e.endHandle) + ":" + uuidText(e.uuid);
    });
}

void onIncludes(OI_STATUS s, const LE_GATT_INCLUDED_SERVICE* r, OI_UINT16 count, void*) {
    recordList("includes", s, r, count, [](const LE_GATT_INCLUDED_SERVICE& e) {
        return std::to_string(e.handle) + ">" + std::to_string(e.startHandle) + "-" +
               std::to_string(e.endHandle) + ":" + uuidText(e.uuid);
    });
}

void onCharacteristics(OI_STATUS s, const LE_GATT_CHARACTERISTIC* r, OI_UINT16 count, void*) {
    recordList("chars", s, r, count, [](const LE_GATT_CHARACTERISTIC& e) {
        return std::to_string(e.declarationHandle) + "/" + std::to_string(e.properties) + "/" +
               std::to_string(e.valueHandle) + ":" + uuidText(e.uuid);
    });
}

void onDescriptors(OI_STATUS s, const LE_GATT_DESCRIPTOR* r, OI_UINT16 count, void*) {
    recordList("descs", s, r, count,
               [](const LE_GATT_DESCRIPTOR& e) { return std::to_string(e.handle) + ":" + uuidText(e.type); });
}

void onValues(OI_STATUS s, const LE_GATT_VALUE* r, OI_UINT16 count, void*) {
    recordList("values", s, r, count, [](const LE_GATT_VALUE& e) {
        return std::to_string(e.handle) + ":" + hex(e.value, e.length);
    });
}

void onRead(OI_STATUS s, const OI_BYTE* value, OI_UINT16 length, void*) {
    got.push_back("read " + std::to_string(s) + " " + std::to_string(length) + " " + hex(value, value ? length : 0));
}

void onWrite(OI_STATUS s, void*) {
    got.push_back("write " + std::to_string(s));
}

void onMtu(OI_STATUS s, OI_UINT16 mtu, void*) {
    got.push_back("mtu " + std::to_string(s) + " " + std::to_string(mtu));
}

LE_UUID uuid16(OI_UINT16 v) {
    LE_UUID u{};
    u.size = 2;
    u.value.uuid32 = v;
    return u;
}

std::string counting(int from, int count) {
    Bytes b;
    for (int i = 0; i < count; ++i) b.push_back(static_cast<OI_BYTE>(from + i));
    return hex(b);
}

class GattClient : public AttAir {
  public:
    void SetUp() override {
        OI_StackLock();
        got.clear();
        OI_StackUnlock();
        AttAir::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_NE(connect(0), nullptr);
        OI_StackLock();
        session = LE_GATT_CreateSession(link);
        OI_StackUnlock();
        ASSERT_NE(session, 0);
    }
    // The procedure started, then each request the peer sees and its answer, then what the
    // procedure reported; nothing more is asked.
    struct Step {
        std::string request;
        std::string answer;
    };
    void run(const std::function<OI_STATUS()>& start, const std::vector<Step>& steps, const std::string& reported) {
        ASSERT_EQ(locked(start), OI_OK);
        for (const Step& s : steps) {
            ASSERT_EQ(nextAtPeer(), s.request);
            ASSERT_EQ(peer("att " + s.answer), (std::vector<std::string>{"status 0"}));
        }
        std::string line;
        EXPECT_TRUE(waitOursUntil([&] {
            if (got.empty()) return false;
            line = got.front();
            got.erase(got.begin());
            return true;
        }));
        EXPECT_EQ(line, reported);
        EXPECT_EQ(nextAtPeer(200), "") << "nothing more was asked";
        OI_StackLock();
        EXPECT_TRUE(got.empty()) << "one callback per procedure";
        LE_GATT_SESSION* s = LE_GATT_FindSession(session);
        EXPECT_TRUE(s && !s->procedureCallback && !s->results && !s->valueCopy) << "the session is idle again";
        OI_StackUnlock();
    }
    // A table of procedures: each case in turn, to the first fatal failure.
    struct ProcedureCase {
        const char* name;
        std::function<OI_STATUS()> start;
        std::vector<Step> steps;
        std::string reported;
    };
    template <size_t N>
    void runCases(const ProcedureCase (&cases)[N]) {
        for (const ProcedureCase& c : cases) {
            SCOPED_TRACE(c.name);
            run(c.start, c.steps, c.reported);
            if (HasFatalFailure()) return;
        }
    }
    OI_UINT16 session = 0;
};

TEST_F(GattClient, DiscoveryAsksAgainFromTheHighestHandleUntilItsEnd) {
    const OI_UINT16 h = session;
    LE_UUID wide{};
    wide.size = 16;
    for (int i = 0; i < 16; ++i) wide.value.uuid128[i] = static_cast<OI_UINT8>(i);
    const std::string wideLe = "0f0e0d0c0b0a09080706050403020100";
    const ProcedureCase cases[] = {
        {"services up to 0xFFFF: no further request",
         [h] { return LE_GATT_DiscoverAllPrimaryServices(h, onServices, nullptr); },
         {{"100100ffff0028",
           "110601000f000f1810001f00011820"
           "00ffff"
           "0a18"}},
         "services 0 1-15:0f18 16-31:0118 32-65535:0a18"},
        {"services ending at 0x0020: the next from 0x0021, Attribute Not Found ends it",
         [h] { return LE_GATT_DiscoverAllPrimaryServices(h, onServices, nullptr); },
         {{"100100ffff0028",
           "1114010020"
           "00" +
               wideLe},
          {"102100ffff0028", "011021000a"}},
         "services 0 1-32:" + wideLe},
        {"a service with a 32-bit value gets no UUID",
         [h] { return LE_GATT_DiscoverAllPrimaryServices(h, onServices, nullptr); },
         {{"100100ffff0028", "11080100ffff01020304"}},
         "services 0 1-65535:-"},
        {"a server that does not move on ends it",
         [h] { return LE_GATT_DiscoverAllPrimaryServices(h, onServices, nullptr); },
         {{"100100ffff0028",
           "110601001000"
           "0f18"},
          {"101100ffff0028",
           "110601001000"
           "0f18"}},
         "services 0 1-16:0f18 1-16:0f18"},
        {"another error ends it with that status",
         [h] { return LE_GATT_DiscoverAllPrimaryServices(h, onServices, nullptr); },
         {{"100100ffff0028", "0110010011"}},
         "services 17"},
        {"a malformed response ends it with the local code",
         [h] { return LE_GATT_DiscoverAllPrimaryServices(h, onServices, nullptr); },
         {{"100100ffff0028", "110301000f00"}},
         "services 171"},
        {"service by UUID: a group end of 0 counts as 0xFFFF",
         [h] {
             const LE_UUID u = uuid16(0x180F);
             return LE_GATT_DiscoverPrimaryServiceByUuid(h, onServices, &u, nullptr);
         },
         {{"060100ffff00280f18",
           "0701000500"
           "09000000"}},
         "services 0 1-5:0f18 9-0:0f18"},
        {"service by UUID: from after the last group",
         [&wide, h] { return LE_GATT_DiscoverPrimaryServiceByUuid(h, onServices, &wide, nullptr); },
         {{"060100ffff0028" + wideLe, "0701000500"}, {"060600ffff0028" + wideLe, "010606000a"}},
         "services 0 1-5:" + wideLe},
        {"included services until the end of the range",
         [h] { return LE_GATT_FindIncludedServices(h, onIncludes, 1, 8, nullptr); },
         {{"0801000800"
           "0228",
           "090802001000200001180400"
           "3000400002"
           "18"},
          {"0805000800"
           "0228",
           "010805000a"}},
         "includes 0 2>16-32:0118 4>48-64:0218"},
        {"an included service without its UUID keeps its handles",
         [h] { return LE_GATT_FindIncludedServices(h, onIncludes, 1, 3, nullptr); },
         {{"0801000300"
           "0228",
           "0906030010002000"}},
         "includes 0 3>16-32:-"},
        {"characteristics 1-5 with a last value handle 4: no further request",
         [h] { return LE_GATT_DiscoverAllCharacteristics(h, onCharacteristics, 1, 5, nullptr); },
         {{"0801000500"
           "0328",
           "0907020002030019290300080400182a"}},
         "chars 0 2/2/3:1929 3/8/4:182a"},
        {"characteristics continue after the highest value handle",
         [h] { return LE_GATT_DiscoverAllCharacteristics(h, onCharacteristics, 1, 0x20, nullptr); },
         {{"0801002000"
           "0328",
           "0907020002030019290300080400182a"},
          {"0805002000"
           "0328",
           "010805000a"}},
         "chars 0 2/2/3:1929 3/8/4:182a"},
        {"characteristics by UUID keep only that UUID",
         [h] {
             const LE_UUID u = uuid16(0x2A18);
             return LE_GATT_DiscoverCharacteristicsByUuid(h, onCharacteristics, &u, 1, 5, nullptr);
         },
         {{"0801000500"
           "0328",
           "0907020002030019290300080400182a"}},
         "chars 0 3/8/4:182a"},
        {"descriptors until the end of the range",
         [h] { return LE_GATT_DiscoverAllDescriptors(h, onDescriptors, 4, 6, nullptr); },
         {{"0404000600", "05010400022905000129"}, {"0406000600", "05020600" + wideLe}},
         "descs 0 4:0229 5:0129 6:" + wideLe},
        {"descriptors: an error is that status",
         [h] { return LE_GATT_DiscoverAllDescriptors(h, onDescriptors, 4, 6, nullptr); },
         {{"0404000600", "0104040002"}},
         "descs 2"},
    };
    runCases(cases);
}

TEST_F(GattClient, ReadsAskForMoreWhileAResponseFillsItsPduUpTo512Bytes) {
    const OI_UINT16 h = session;
    const ProcedureCase cases[] = {
        {"40 bytes: a read and a blob",
         [h] { return LE_GATT_ReadCharacteristicValue(h, onRead, 6, nullptr); },
         {{"0a0600", "0b" + counting(0, 22)}, {"0c06001600", "0d" + counting(22, 18)}},
         "read 0 40 " + counting(0, 40)},
        {"exactly 22 bytes: the blob at 22 is empty",
         [h] { return LE_GATT_ReadCharacteristicValue(h, onRead, 6, nullptr); },
         {{"0a0600", "0b" + counting(0, 22)}, {"0c06001600", "0d"}},
         "read 0 22 " + counting(0, 22)},
        {"a blob refused after a full read keeps the value and reports the refusal",
         [h] { return LE_GATT_ReadCharacteristicValue(h, onRead, 6, nullptr); },
         {{"0a0600", "0b" + counting(0, 22)}, {"0c06001600", "010c06000b"}},
         "read 11 22 " + counting(0, 22)},
        {"a long read from 500: one blob",
         [h] { return LE_GATT_ReadLongCharacteristicValue(h, onRead, 6, 500, nullptr); },
         {{"0c0600f401", "0d" + counting(0, 22)}},
         "read 0 22 " + counting(0, 22)},
        {"a descriptor",
         [h] { return LE_GATT_ReadCharacteristicDescriptor(h, onRead, 4, nullptr); },
         {{"0a0400", "0b0100"}},
         "read 0 2 0100"},
        {"an error",
         [h] { return LE_GATT_ReadCharacteristicValue(h, onRead, 6, nullptr); },
         {{"0a0600", "010a060002"}},
         "read 2 0 "},
        {"by UUID: maxCount 1 stops after the first response",
         [h] {
             const LE_UUID u = uuid16(0x2A19);
             return LE_GATT_ReadUsingCharacteristicUuid(h, onValues, &u, 1, 0xFFFF, 1, nullptr);
         },
         {{"080100ffff192a", "0903030064"}},
         "values 0 3:64"},
        {"by UUID: on from the last handle, Attribute Not Found keeps what was read",
         [h] {
             const LE_UUID u = uuid16(0x2A19);
             return LE_GATT_ReadUsingCharacteristicUuid(h, onValues, &u, 1, 0x20, 5, nullptr);
         },
         {{"0801002000192a", "09040300646506006667"}, {"0807002000192a", "010807000a"}},
         "values 10 3:6465 6:6667"},
        {"by UUID: another error drops what was read",
         [h] {
             const LE_UUID u = uuid16(0x2A19);
             return LE_GATT_ReadUsingCharacteristicUuid(h, onValues, &u, 1, 0x20, 5, nullptr);
         },
         {{"0801002000192a", "0903030064"}, {"0804002000192a", "0108040011"}},
         "values 17"},
        {"by UUID: the end of the range ends it",
         [h] {
             const LE_UUID u = uuid16(0x2A19);
             return LE_GATT_ReadUsingCharacteristicUuid(h, onValues, &u, 1, 6, 5, nullptr);
         },
         {{"0801000600192a", "0903060064"}},
         "values 0 6:64"},
    };
    runCases(cases);
}

TEST_F(GattClient, ALongWriteComparesEveryEchoAndCancelsOnADifference) {
    const OI_UINT16 h = session;
    static Bytes value;
    value.clear();
    for (int i = 0; i < 50; ++i) value.push_back(static_cast<OI_BYTE>(i));
    const auto start = [h] { return LE_GATT_WriteLongCharacteristicValue(h, onWrite, 6, 0, value.data(), 50, nullptr); };
    const std::string p1 = "0600" "0000" + counting(0, 18), p2 = "0600" "1200" + counting(18, 18),
                      p3 = "0600" "2400" + counting(36, 14);
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::string reported;
    } cases[] = {
        {"three parts (18, 18, 14) and the execute",
         {{"16" + p1, "17" + p1}, {"16" + p2, "17" + p2}, {"16" + p3, "17" + p3}, {"1801", "19"}}, "write 0"},
        {"an altered echo cancels: 4048 on the cancel's answer",
         {{"16" + p1, "17" + p1}, {"16" + p2, "17" + p2.substr(0, p2.size() - 2) + "ff"}, {"1800", "19"}},
         "write 4048"},
        {"an echo running past the value cancels",
         {{"16" + p1, "17" + p1}, {"16" + p2, "17" + p2}, {"16" + p3, "17" + p3 + "00"}, {"1800", "19"}},
         "write 4048"},
        {"an empty echo while bytes are left cancels", {{"16" + p1, "1706000000"}, {"1800", "19"}}, "write 4048"},
        {"a refused part cancels", {{"16" + p1, "0116060007"}, {"1800", "19"}}, "write 4048"},
        {"an echo for another handle: 4049", {{"16" + p1, "17" "0700" "0000" + counting(0, 18)}, {"1800", "19"}},
         "write 4049"},
        {"the execute's answer is the procedure's", {{"16" + p1, "17" + p1}, {"16" + p2, "17" + p2},
                                                     {"16" + p3, "17" + p3}, {"1801", "0118000003"}},
         "write 3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        run(start, c.steps, c.reported);
        if (HasFatalFailure()) return;
    }
}

TEST_F(GattClient, SessionsRefuseWhatTheyCannotRun) {
    OI_StackLock();
    OI_UINT16 mtu = 0;
    EXPECT_EQ(LE_GATT_CreateSession(link), session) << "one session per link";
    EXPECT_EQ(LE_GATT_GetMtu(session, &mtu), OI_OK);
    EXPECT_EQ(mtu, 23);
    EXPECT_EQ(LE_GATT_GetMtu(static_cast<OI_UINT16>(session + 1), &mtu), OI_STATUS_INVALID_PARAMETERS);
    EXPECT_EQ(LE_GATT_ReadCharacteristicValue(static_cast<OI_UINT16>(session + 1), onRead, 3, nullptr),
              OI_STATUS_INVALID_PARAMETERS);
    EXPECT_EQ(LE_GATT_DiscoverAllPrimaryServices(session, nullptr, nullptr), OI_STATUS_INVALID_PARAMETERS);
    const LE_UUID u = uuid16(0x2A19);
    EXPECT_EQ(LE_GATT_ReadUsingCharacteristicUuid(session, onValues, &u, 0, 5, 1, nullptr),
              OI_STATUS_INVALID_PARAMETERS);
    EXPECT_EQ(LE_GATT_ReadUsingCharacteristicUuid(session, onValues, &u, 6, 5, 1, nullptr),
              OI_STATUS_INVALID_PARAMETERS);
    EXPECT_EQ(LE_GATT_ReadCharacteristicValue(session, onRead, 3, nullptr), OI_OK);
    const OI_BYTE v[1] = {1};
    EXPECT_EQ(LE_GATT_WriteCharacteristicValue(session, nullptr, 3, v, 1, nullptr), OI_BUSY_FAIL)
        << "a command while a procedure runs";
    EXPECT_EQ(LE_GATT_ExchangeMtu(session, onMtu, 185, nullptr), OI_BUSY_FAIL);
    OI_StackUnlock();
    EXPECT_EQ(nextAtPeer(), "0a0300");
    ASSERT_EQ(peer("att 0b64"), (std::vector<std::string>{"status 0"}));
    ASSERT_TRUE(waitOursUntil([] { return !got.empty(); }));
    OI_StackLock();
    EXPECT_EQ(got, (std::vector<std::string>{"read 0 1 64"}));
    EXPECT_EQ(LE_GATT_WriteCharacteristicValue(session, nullptr, 3, v, 1, nullptr), OI_OK);
    EXPECT_FALSE(LE_GATT_FindSession(session)->procedureCallback) << "a command leaves the session idle";
    OI_StackUnlock();
    EXPECT_EQ(nextAtPeer(), "52030001");
}

TEST_F(GattClient, TheMtuExchangeSetsTheBearersMtu) {
    const OI_UINT16 h = session;
    run([h] { return LE_GATT_ExchangeMtu(h, onMtu, 185, nullptr); }, {{"02b900", "036400"}}, "mtu 0 100");
    OI_StackLock();
    OI_UINT16 mtu = 0;
    EXPECT_EQ(LE_GATT_GetMtu(session, &mtu), OI_OK);
    EXPECT_EQ(mtu, 100);
    OI_StackUnlock();
}

TEST_F(GattClient, TheLinksEndEndsTheSessionWithoutItsCallback) {
    OI_StackLock();
    EXPECT_EQ(LE_GATT_DiscoverAllPrimaryServices(session, onServices, nullptr), OI_OK);
    OI_StackUnlock();
    EXPECT_EQ(nextAtPeer(), "100100ffff0028");
    ASSERT_EQ(peer("ledisconnect"), (std::vector<std::string>{"status 0"}));
    const OI_UINT16 h = session;
    EXPECT_TRUE(waitOursUntil([h] { return LE_GATT_FindSession(h) == nullptr; }, 10000));
    OI_StackLock();
    EXPECT_TRUE(got.empty());
    OI_StackUnlock();
}

}  // namespace
}  // namespace atttest
