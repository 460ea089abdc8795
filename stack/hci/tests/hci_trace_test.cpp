#include "stack/hci/hci_trace.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/paths/paths.h"
#include "stack/core/stack_reset.h"
#include "stack/runtime/fatal.h"
#include "stack/runtime/osport.h"
#include "testing/scratch/ScratchRoot.h"
#include "testing/stack/stack_reset_test.h"
#include "tools/trlgdump/TrlgReader.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string logDir() {
    return OI_LogDirectory();
}

std::vector<std::string> traceFiles() {
    std::vector<std::string> names;
    if (DIR* d = opendir(logDir().c_str())) {
        while (dirent* e = readdir(d)) {
            if (strncmp(e->d_name, "tethrad-hci", 11) == 0) names.push_back(e->d_name);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A trace running into the log directory of a scratch root; records() stops it and reads
// the file back with the trlg reader.
class TraceFile : public ::testing::Test {
  protected:
    void SetUp() override {
        OI_Stack_ResetAll();
        ASSERT_TRUE(HciTrace_Init(nullptr));
        path = logDir() + "/tethrad-hci-latest.trlg";
        ASSERT_TRUE(HciTrace_StartLogging());
    }
    void TearDown() override {
        HciTrace_Terminate();
        OI_Stack_ResetAll();
    }

    std::vector<trlg::Record> records() {
        HciTrace_Flush();
        trlg::ReadResult r = trlg::readFile(path);
        EXPECT_EQ(r.error, "");
        return r.records;
    }

    zelko::testing::ScratchRoot root;
    std::string path;
};

TEST(HciTraceRecord, HeaderIsBigEndianThirteenBytes) {
    OI_BYTE buf[64];
    const OI_BYTE payload[4] = {1, 2, 3, 4};
    ASSERT_EQ(HciTrace_BuildRecord(buf, sizeof buf, payload, 4, HCI_TRACE_TYPE_CMD), 17);
    EXPECT_EQ(Bytes(buf, buf + 4), (Bytes{0x00, 0x00, 0x00, 0x0D}));
    EXPECT_EQ(buf[12], HCI_TRACE_TYPE_CMD);
    EXPECT_EQ(Bytes(buf + 13, buf + 17), (Bytes{1, 2, 3, 4}));
    OI_UINT32 micros = (OI_UINT32)buf[8] << 24 | buf[9] << 16 | buf[10] << 8 | buf[11];
    EXPECT_LT(micros, 1000000u);
}

TEST(HciTraceRecord, LengthAlwaysTellsWhatWasWritten) {
    // Capacity for the header and 3 of 4 payload bytes, and exactly the whole record.
    OI_BYTE buf[17];
    const OI_BYTE payload[4] = {1, 2, 3, 4};
    ASSERT_EQ(HciTrace_BuildRecord(buf, 16, payload, 4, HCI_TRACE_TYPE_NOTE), 16);
    trlg::ReadResult r = trlg::parse(buf, 16);
    EXPECT_EQ(r.error, "");
    ASSERT_EQ(r.records.size(), 1u);
    EXPECT_EQ(r.records[0].payload, (Bytes{1, 2, 3}));
    ASSERT_EQ(HciTrace_BuildRecord(buf, 17, payload, 4, HCI_TRACE_TYPE_NOTE), 17);
    EXPECT_EQ(trlg::parse(buf, 17).records.at(0).payload, (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(HciTrace_BuildRecord(buf, 12, payload, 4, HCI_TRACE_TYPE_NOTE), 0);
}

TEST(HciTraceRecord, ClockOffsetCarriesMicroseconds) {
    struct {
        OI_UINT64 clockUs;
        OI_INT64 offsetUs;
        OI_UINT32 sec;
        OI_UINT32 us;
    } cases[] = {
        {100600001, 1000500000, 1101, 100001},
        {100400000, 1000500000, 1100, 900000},
        {100000000, 1000000000, 1100, 0},
        {100999999, 1, 101, 0},
        {5000000, -1000001, 3, 999999},
        {5, -10, 0, 0},  // a wall clock before the epoch is not wrapped round
    };
    for (auto& c : cases) {
        OI_UINT32 sec, us;
        HciTrace_AddClockOffset(c.clockUs, c.offsetUs, &sec, &us);
        EXPECT_EQ(sec, c.sec);
        EXPECT_EQ(us, c.us);
    }
}

TEST(HciTraceRecord, TypesByPacketAndDirection) {
    struct {
        OI_UINT8 packet;
        OI_UINT8 sent;
        OI_UINT8 received;
    } rows[] = {
        {1, 0, 1},     {4, 1, 1},    {2, 2, 3},    {3, 8, 9},     {5, 251, 255},
        {6, 251, 255}, {7, 255, 10}, {8, 255, 11}, {0, 255, 255}, {9, 255, 255},
    };
    for (auto& r : rows) {
        EXPECT_EQ(HciTrace_RecordType(r.packet, TRUE), r.sent) << (int)r.packet;
        EXPECT_EQ(HciTrace_RecordType(r.packet, FALSE), r.received) << (int)r.packet;
    }
}

using HciTraceOff = stacktest::StackResetTest;

TEST_F(HciTraceOff, NothingIsWrittenWithoutADestination) {
    zelko::testing::ScratchRoot root;
    ASSERT_TRUE(HciTrace_Init(nullptr));
    const OI_BYTE params[] = {1};
    HciTrace_LogHciPacket(0x0C03, params, 1, HCI_PACKET_COMMAND);
    HciTrace_Note("unseen");
    HciTrace_Flush();
    EXPECT_TRUE(traceFiles().empty());
}

TEST_F(TraceFile, PacketsNotesAndMarkersInOrder) {
    const OI_BYTE params[] = {0x02};
    HciTrace_LogHciPacket(0x0C1A, params, 1, HCI_PACKET_COMMAND);  // Write Scan Enable
    const OI_BYTE event[] = {0x0E, 0x04, 0x01, 0x1A, 0x0C, 0x00};
    HciTrace_FilterType(event, sizeof event, HCI_PACKET_EVENT);
    const OI_BYTE acl[] = {0x05, 0x00, 0x01, 0x00, 0x40, 0x00, 0xAA};
    HciTrace_LogHciPacket(0x2001, acl, sizeof acl, HCI_PACKET_ACL);
    HciTrace_FilterType(acl, sizeof acl, HCI_PACKET_ACL);
    HciTrace_Note("note");
    HciTrace_Marker("mark");

    std::vector<trlg::Record> r = records();
    ASSERT_EQ(r.size(), 6u);
    EXPECT_EQ(r[0].type, HCI_TRACE_TYPE_CMD);
    EXPECT_EQ(r[0].payload, (Bytes{0x1A, 0x0C, 0x01, 0x02}));
    EXPECT_EQ(r[1].type, HCI_TRACE_TYPE_EVENT);
    EXPECT_EQ(r[1].payload, Bytes(event, event + sizeof event));
    EXPECT_EQ(r[2].type, HCI_TRACE_TYPE_ACL_SENT);
    // A sent ACL packet's header is rebuilt with a 16-bit length.
    EXPECT_EQ(Bytes(r[2].payload.begin(), r[2].payload.begin() + 4), (Bytes{0x01, 0x20, 0x07, 0x00}));
    EXPECT_EQ(r[3].type, HCI_TRACE_TYPE_ACL_RECEIVED);
    EXPECT_EQ(trlg::formatRecord(r[4]).substr(trlg::formatRecord(r[4]).find(' ')), " NOTE note");
    EXPECT_EQ(r[5].type, HCI_TRACE_TYPE_MARKER);
}

// Time stamps are UTC with real microseconds whatever the local time zone is, and the dump tool
// prints them as UTC.
TEST_F(TraceFile, StampsAreUtcWithMicroseconds) {
    const char* oldTz = getenv("TZ");
    std::string saved = oldTz ? oldTz : "";
    setenv("TZ", "Asia/Tokyo", 1);
    tzset();
    // Started again under that zone, so the clock offset is taken in it.
    HciTrace_Terminate();
    ASSERT_TRUE(HciTrace_Init(nullptr));
    ASSERT_TRUE(HciTrace_StartLogging());
    struct timeval before, after;
    gettimeofday(&before, nullptr);
    for (int i = 0; i < 40; ++i) {
        HciTrace_Note("tick");
        OI_USleep(137);
    }
    gettimeofday(&after, nullptr);
    std::vector<trlg::Record> r = records();
    if (oldTz)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
    ASSERT_GE(r.size(), 40u);
    OI_UINT64 lo = OI_UINT64(before.tv_sec) * 1000000 + OI_UINT64(before.tv_usec);
    OI_UINT64 hi = OI_UINT64(after.tv_sec) * 1000000 + OI_UINT64(after.tv_usec);
    size_t notWholeMs = 0;
    const trlg::Record* first = nullptr;
    for (const auto& rec : r) {
        if (rec.payload != Bytes{'t', 'i', 'c', 'k'}) continue;
        if (!first) first = &rec;
        OI_UINT64 t = OI_UINT64(rec.seconds) * 1000000 + rec.microseconds;
        // A few milliseconds of slack for the clock offset taken when logging started.
        EXPECT_GE(t + 5000, lo);
        EXPECT_LE(t, hi + 5000);
        EXPECT_LT(rec.microseconds, 1000000u);
        notWholeMs += rec.microseconds % 1000 != 0;
    }
    EXPECT_GT(notWholeMs, 0u) << "microseconds are more than whole milliseconds";
    ASSERT_NE(first, nullptr);
    time_t secs = time_t(first->seconds);
    struct tm utc;
    gmtime_r(&secs, &utc);
    char date[40];
    strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &utc);
    char micros[32];
    snprintf(micros, sizeof micros, ".%06uZ NOTE tick", first->microseconds);
    EXPECT_EQ(trlg::formatRecord(*first), std::string(date) + micros);
}

TEST_F(TraceFile, FileIsPrivateToItsOwner) {
    HciTrace_Note("x");
    HciTrace_Flush();
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(TraceFile, AudioAndKeystrokesAreKeptOut) {
    const OI_BYTE sco[] = {0x01, 0x01, 0x30, 9, 9, 9};  // handle, length 48, samples
    HciTrace_LogHciPacket(0x0101, sco + 3, 3, HCI_PACKET_SCO);
    HciTrace_FilterType(sco, sizeof sco, HCI_PACKET_SCO);

    HciTrace_SetMediaCid(0x0041);
    OI_BYTE media[40] = {36, 0, 0x41, 0x00};
    HciTrace_LogHciPacket(0x0001, media, sizeof media, HCI_PACKET_ACL);
    HciTrace_SetMediaCid(0);

    // An HID keyboard report (DATA on the interrupt channel, report 0x01) and a shorter one.
    const OI_BYTE keys[18] = {0x06, 0x20, 0x0E, 0x00, 0x0A, 0x00, 0x41, 0x00, 0xA1, 0x01, 0x00, 0x00, 0x04};
    HciTrace_FilterType(keys, sizeof keys, HCI_PACKET_ACL);
    const OI_BYTE nine[9] = {0x06, 0x20, 0x05, 0x00, 0x01, 0x00, 0x41, 0x00, 0xA1};
    HciTrace_FilterType(nine, sizeof nine, HCI_PACKET_ACL);

    std::vector<trlg::Record> r = records();
    ASSERT_EQ(r.size(), 5u);
    EXPECT_EQ(r[0].payload, (Bytes{0x01, 0x01, 0x03}));  // sent: header only, real length
    EXPECT_EQ(r[1].payload, (Bytes{0x01, 0x01, 0x30}));  // received: the 3 header bytes
    EXPECT_EQ(r[2].payload.size(), 4u + 20u);            // media: first 20 bytes
    EXPECT_EQ(r[2].payload[2], 40);                      // with the real length
    EXPECT_EQ(r[3].payload, Bytes(keys, keys + 8));
    EXPECT_EQ(r[4].payload.size(), 9u);
}

TEST_F(TraceFile, RawAudioAndHidSettingsKeepEverything) {
    HciTrace_SetConfig(TRUE, TRUE, 3000000, 5);
    const OI_BYTE sco[] = {0x01, 0x01, 0x03, 9, 9, 9};
    HciTrace_FilterType(sco, sizeof sco, HCI_PACKET_SCO);
    const OI_BYTE keys[18] = {0x06, 0x20, 0x0E, 0x00, 0x0A, 0x00, 0x41, 0x00, 0xA1, 0x01, 0x00, 0x00, 0x04};
    HciTrace_FilterType(keys, sizeof keys, HCI_PACKET_ACL);
    std::vector<trlg::Record> r = records();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].payload.size(), sizeof sco);
    EXPECT_EQ(r[1].payload.size(), sizeof keys);
}

// Packets that carry keys, PINs, passkeys or OOB values, and the bytes that must not reach the
// trace: (sent, packet type, header word, bytes, first secret byte, secret bytes). For sent
// packets the bytes are the data after the rebuilt header.
struct SecretCase {
    const char* name;
    bool sent;
    OI_UINT8 type;
    OI_UINT16 header;
    Bytes bytes;
    size_t from;
    size_t count;
};

Bytes filled(size_t n, OI_BYTE first) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = (OI_BYTE)(first + i);
    return b;
}

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const Bytes kAddr = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};

std::vector<SecretCase> secretCases() {
    return {
        {"LinkKeyRequestReply", true, 1, 0x040B, concat(kAddr, filled(16, 0xA0)), 6, 16},
        {"PinCodeRequestReply", true, 1, 0x040D, concat(concat(kAddr, {4}), filled(16, 0x31)), 6, 17},
        {"UserPasskeyRequestReply", true, 1, 0x042E, concat(kAddr, {0x40, 0xE2, 0x01, 0x00}), 6, 4},
        {"RemoteOobDataRequestReply", true, 1, 0x0430, concat(kAddr, filled(32, 0x80)), 6, 32},
        {"LeLongTermKeyRequestReply", true, 1, 0x201A, concat({0x40, 0x00}, filled(16, 0xC0)), 2, 16},
        {"LeStartEncryption", true, 1, 0x2019, concat({0x40, 0x00}, filled(26, 0xD0)), 2, 26},
        {"WriteStoredLinkKey", true, 1, 0x0C11, concat(concat({1}, kAddr), filled(16, 0xE0)), 7, 16},
        {"LinkKeyNotification", false, 4, 0, concat(concat({0x18, 23}, kAddr), concat(filled(16, 0xA0), {4})),
         8, 16},
        {"UserPasskeyNotification", false, 4, 0, concat(concat({0x3B, 10}, kAddr), {0x40, 0xE2, 1, 0}), 8, 4},
        {"ReadLocalOobDataReturn", false, 4, 0, concat({0x0E, 36, 1, 0x57, 0x0C, 0}, filled(32, 0x80)), 6,
         32},
        {"VendorIrkMakersFamily", true, 1, 0xFEFF, concat(concat({0x00}, kAddr), filled(16, 0x90)), 7, 16},
        {"VendorIrkOtherFamily", true, 1, 0xFCE9, concat(concat({0x02}, filled(16, 0x90)), concat({1}, kAddr)), 1,
         16},
        {"SmpEncryptionInformation", false, 2, 0,
         concat({0x40, 0x20, 21, 0, 17, 0, 0x06, 0x00, 0x06}, filled(16, 0xF0)), 9, 16},
    };
}

TEST_F(TraceFile, SecretsAreBlankedUnlessRawSecretsAreAllowed) {
    std::vector<SecretCase> cases = secretCases();
    for (bool raw : {false, true}) {
        HciTrace_SetRawSecrets(raw);
        for (const SecretCase& c : cases) {
            if (c.sent) {
                HciTrace_LogHciPacket(c.header, c.bytes.data(), (OI_UINT16)c.bytes.size(), c.type);
            } else {
                HciTrace_FilterType(c.bytes.data(), (OI_UINT16)c.bytes.size(), c.type);
            }
        }
    }
    HciTrace_SetRawSecrets(FALSE);
    std::vector<trlg::Record> r = records();
    ASSERT_EQ(r.size(), 2 * cases.size());
    for (size_t i = 0; i < r.size(); ++i) {
        const SecretCase& c = cases[i % cases.size()];
        const bool raw = i >= cases.size();
        SCOPED_TRACE(std::string(c.name) + (raw ? " raw" : ""));
        const size_t skip = c.sent ? 3 : 0;  // the rebuilt header of a sent command
        ASSERT_EQ(r[i].payload.size(), skip + c.bytes.size());
        Bytes data(r[i].payload.begin() + skip, r[i].payload.end());
        for (size_t k = 0; k < data.size(); ++k) {
            bool secret = k >= c.from && k < c.from + c.count;
            if (secret && !raw) {
                EXPECT_EQ(data[k], 0) << k;
            } else {
                EXPECT_EQ(data[k], c.bytes[k]) << k;
            }
        }
    }
}

TEST_F(TraceFile, AFailedWriteLeavesOnlyWholeRecords) {
    HciTrace_Note("first");
    HciTrace_Flush();
    // The file may grow by 100 more bytes; a 300-byte record then fails half written.
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit old, limit;
    getrlimit(RLIMIT_FSIZE, &old);
    limit = old;
    limit.rlim_cur = (rlim_t)st.st_size + 100;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    OI_BYTE big[300] = {};
    HciTrace_FilterType(big, sizeof big, HCI_PACKET_EVENT);
    HciTrace_Note("third");
    HciTrace_Flush();
    setrlimit(RLIMIT_FSIZE, &old);
    std::vector<trlg::Record> r = records();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(std::string(r[1].payload.begin(), r[1].payload.end()), "third");
}

TEST_F(TraceFile, HeaderLinesAndTooLongHeader) {
    HciTrace_SetHeader("fw 1.2\nsw 3.4");
    HciTrace_SetHeader(std::string(2049, 'x').c_str());
    std::vector<trlg::Record> r = records();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].type, HCI_TRACE_TYPE_HEADER);
    EXPECT_EQ(std::string(r[0].payload.begin(), r[0].payload.end()), "fw 1.2");
    EXPECT_EQ(std::string(r[1].payload.begin(), r[1].payload.end()), "sw 3.4");
}

void touch(const std::string& path, time_t mtime) {
    std::ofstream(path) << "old";
    struct timeval times[2] = {{mtime, 0}, {mtime, 0}};
    utimes(path.c_str(), times);
}

TEST_F(TraceFile, RotatesPastTheSizeAndKeepsTheNewestFiles) {
    // Six earlier rotations in the directory, the first the oldest.
    for (int i = 0; i < 6; ++i)
        touch(logDir() + "/tethrad-hci-old" + std::to_string(i) + ".trlg", 1000000 + i);
    HciTrace_SetConfig(FALSE, FALSE, 40, 5);
    HciTrace_Note("0123456789012345678901234567890");  // 44 bytes: past 40 only once written
    HciTrace_Flush();
    EXPECT_EQ(traceFiles().size(), 7u);  // no rotation before the size is exceeded
    HciTrace_Note("second");             // rotates first, then is written into the new file
    HciTrace_Flush();
    std::vector<std::string> files = traceFiles();
    // Seven rotated files were counted, one deleted: the oldest.
    EXPECT_EQ(std::count(files.begin(), files.end(), "tethrad-hci-old0.trlg"), 0);
    EXPECT_EQ(std::count(files.begin(), files.end(), "tethrad-hci-old1.trlg"), 1);
    EXPECT_EQ(files.size(), 7u);
    std::vector<trlg::Record> r = records();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(std::string(r[0].payload.begin(), r[0].payload.end()), "second");
}

TEST_F(TraceFile, RotationsWithinOneSecondNeverOverwrite) {
    HciTrace_SetConfig(FALSE, FALSE, 10, 0);
    for (int i = 0; i < 4; ++i) {
        HciTrace_Note(("record " + std::to_string(i)).c_str());
        HciTrace_Flush();
    }
    // Three rotations (each record past the limit rotates before the next), none lost.
    std::vector<std::string> files = traceFiles();
    ASSERT_EQ(files.size(), 4u);
    int notes = 0;
    for (const std::string& f : files) {
        trlg::ReadResult r = trlg::readFile(logDir() + "/" + f);
        EXPECT_EQ(r.error, "");
        notes += (int)r.records.size();
    }
    EXPECT_EQ(notes, 4);
}

TEST_F(TraceFile, StopLoggingRenamesAndStopAndRotateNeverReplaces) {
    HciTrace_Note("a");
    char name[255] = {};
    ASSERT_TRUE(HciTrace_StopLogging(nullptr, name));
    EXPECT_EQ(std::string(name).rfind(logDir() + "/tethrad-hci-", 0), 0u);
    EXPECT_EQ(trlg::readFile(name).records.size(), 1u);
    EXPECT_FALSE(HciTrace_StopLogging(nullptr, name));  // nothing open

    ASSERT_TRUE(HciTrace_StartLogging());
    HciTrace_Note("b");
    std::string taken = logDir() + "/kept.trlg";
    std::ofstream(taken) << "keep";
    EXPECT_FALSE(HciTrace_StopAndRotate(taken.c_str()));
    std::ifstream in(taken);
    std::string content;
    in >> content;
    EXPECT_EQ(content, "keep");
}

struct PowerLog {
    static inline std::vector<std::string> events;
    static inline Bytes bytes;
    static void log(OI_INT32 client, const char* event, const char* key, const OI_AmpvaneValue& value) {
        events.push_back(std::to_string(client) + " " + event + " " + key);
        bytes = value.data;
    }
};

using HciTraceSleep = stacktest::StackResetTest;

TEST_F(HciTraceSleep, BufferKeepsWholeRecordsAndReachesThePowerLogOnBluetoothWake) {
    zelko::testing::ScratchRoot root;
    PowerLog::events.clear();
    PowerLog::bytes.clear();
    OI_Port_SetPowerLogFunction(PowerLog::log);
    ASSERT_TRUE(HciTrace_Init(nullptr));
    HciTrace_APSleep();
    OI_BYTE big[300] = {};
    for (int i = 0; i < 10; ++i) HciTrace_FilterType(big, sizeof big, HCI_PACKET_EVENT);
    HciTrace_APWake(TRUE);
    ASSERT_EQ(PowerLog::events.size(), 1u);
    EXPECT_EQ(PowerLog::events[0], "35 BluetoothWakeTrace HCITrace");
    trlg::ReadResult r = trlg::parse(PowerLog::bytes.data(), PowerLog::bytes.size());
    EXPECT_EQ(r.error, "");
    // As many whole 313-byte records as fit in 2048 bytes; the later ones are dropped.
    EXPECT_EQ(r.records.size(), 2048u / 313);
    EXPECT_EQ(PowerLog::bytes.size(), 313u * (2048 / 313));

    HciTrace_APSleep();
    HciTrace_Note("dropped");
    HciTrace_APWake(FALSE);
    EXPECT_EQ(PowerLog::events.size(), 1u);
    OI_Port_SetPowerLogFunction(nullptr);
}

struct FakeStream {
    static inline void (*connected)(HciTraceStream*) = nullptr;
    static inline std::string name;
    static inline Bytes sent;
    static inline int disconnects = 0;
    static OI_BOOL checkIn(void*, const char* service, void (*handler)(HciTraceStream*)) {
        name = service;
        connected = handler;
        return TRUE;
    }
    static OI_BOOL send(void*, HciTraceStream*, const OI_BYTE* bytes, OI_UINT32 n) {
        sent.insert(sent.end(), bytes, bytes + n);
        return TRUE;
    }
    static void disconnect(void*, HciTraceStream*) { ++disconnects; }
};

// Not a fixture: the suite's name is the stream's type.
TEST(HciTraceStream, InternalBuildsStreamTheHeaderAndEachRecord) {
    OI_Stack_ResetAll();
    zelko::testing::ScratchRoot root;
    FakeStream::connected = nullptr;
    FakeStream::name.clear();
    FakeStream::sent.clear();
    FakeStream::disconnects = 0;
    OI_SetBuildKindQuery([] { return (OI_BOOL)TRUE; });
    HCI_TRACE_STREAM_SERVICE service = {FakeStream::checkIn, FakeStream::send, FakeStream::disconnect,
                                        nullptr};
    HciTrace_SetStreamService(&service);
    ASSERT_TRUE(HciTrace_Init(nullptr));
    EXPECT_EQ(FakeStream::name, "com.zelko.bluetooth.BTTracewell");
    HciTrace_SetHeader("fw");
    ASSERT_NE(FakeStream::connected, nullptr);
    FakeStream::connected(reinterpret_cast<HciTraceStream*>(&service));
    HciTrace_Flush();
    HciTrace_Note("n");
    HciTrace_Flush();
    // Header block (one 15-byte record) and the note (14 bytes), each after a 16-bit length.
    ASSERT_EQ(FakeStream::sent.size(), 2u + 15 + 2 + 14);
    EXPECT_EQ(FakeStream::sent[0], 15);
    EXPECT_EQ(FakeStream::sent[1], 0);
    EXPECT_EQ(FakeStream::sent[2 + 15 + 2 + 12], HCI_TRACE_TYPE_NOTE);
    EXPECT_TRUE(HciTrace_StopLogging(nullptr, nullptr));
    EXPECT_EQ(FakeStream::disconnects, 1);
    HciTrace_SetStreamService(nullptr);
    OI_SetBuildKindQuery(nullptr);
    OI_Stack_ResetAll();
}

}  // namespace
