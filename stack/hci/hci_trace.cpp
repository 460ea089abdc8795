#include "stack/hci/hci_trace.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/log/Log.h"
#include "platform/paths/paths.h"
#include "platform/queue/Queue.h"
#include "stack/hci/hci_reset.h"
#include "stack/hci/hci_trace_secrets.h"
#include "stack/runtime/fatal.h"
#include "stack/runtime/osport.h"
#include "stack/runtime/seams.h"

namespace {

using platform::log::logDefault;
using platform::log::logError;

constexpr OI_UINT32 kSleepBufferSize = 2048;
constexpr const char* kTracePrefix = "tethrad-hci";
// Trace files may hold addresses and traffic of the user's devices.
constexpr mode_t kTraceFileMode = 0600;

struct Record {
    std::unique_ptr<OI_BYTE[]> bytes;
    OI_UINT16 length;
};

struct TraceState {
    // Owned by the queue.
    std::string tracePath;
    std::string logDir;
    int fd = -1;
    OI_UINT64 bytesWritten = 0;
    OI_UINT64 maxFileSize = 3000000;
    OI_UINT32 filesKept = 5;
    std::vector<OI_BYTE> header;
    HciTraceStream* stream = nullptr;
    HCI_TRACE_STREAM_SERVICE service{};

    // Read on the callers' threads.
    std::atomic<bool> fileOpen{false};
    std::atomic<bool> streamConnected{false};
    std::atomic<bool> rawAudio{false};
    std::atomic<bool> hid{false};
    std::atomic<bool> rawSecrets{false};
    std::atomic<OI_UINT16> mediaCid{0};

    // The cached offset of the UTC wall clock from the stack's clock, in microseconds.
    std::mutex clockLock;
    bool offsetValid = false;
    OI_INT64 offsetUs = 0;

    // The sleep buffer, appended to on the callers' threads.
    std::mutex sleepLock;
    std::unique_ptr<OI_BYTE[]> sleepBuffer;
    OI_UINT32 sleepFill = 0;
    std::atomic<bool> sleeping{false};
};

// Made on first use; every packet asks for it, so the usual path is one load.
std::atomic<TraceState*> stateMade{nullptr};

[[gnu::noinline]] TraceState& makeState() {
    static TraceState* s = new TraceState();
    stateMade.store(s, std::memory_order_release);
    return *s;
}

TraceState& state() {
    TraceState* s = stateMade.load(std::memory_order_acquire);
    return s ? *s : makeState();
}

platform::log::Log* traceLog() {
    static platform::log::Log* log = platform::log::create("com.zelko.bluetooth", "HCI");
    return log;
}

const std::shared_ptr<platform::queue::Queue>& traceQueue() {
    static const std::shared_ptr<platform::queue::Queue> q =
        platform::queue::Queue::createSerial("HCI Tracing", platform::queue::QoS::Utility);
    return q;
}

void putBe32(OI_BYTE* p, OI_UINT32 v) {
    p[0] = (OI_BYTE)(v >> 24);
    p[1] = (OI_BYTE)(v >> 16);
    p[2] = (OI_BYTE)(v >> 8);
    p[3] = (OI_BYTE)v;
}

// UTC wall-clock time minus the stack's clock. Records take the stack's clock plus this offset,
// so their order follows the clock the stack runs on; the offset is taken again after a sleep.
OI_INT64 computeOffsetUs() {
    OI_UINT64 now = OI_Time_NowUs();
    OI_UINT32 wallSec = 0, wallUs = 0;
    OI_Time_GetUtcTime(&wallSec, &wallUs);
    return (OI_INT64)wallSec * 1000000 + wallUs - (OI_INT64)now;
}

void cacheOffset() {
    TraceState& s = state();
    std::lock_guard<std::mutex> lock(s.clockLock);
    s.offsetUs = computeOffsetUs();
    s.offsetValid = true;
}

void timestamp(OI_UINT32* seconds, OI_UINT32* micros) {
    TraceState& s = state();
    OI_INT64 offset;
    {
        std::lock_guard<std::mutex> lock(s.clockLock);
        offset = s.offsetValid ? s.offsetUs : computeOffsetUs();
    }
    HciTrace_AddClockOffset(OI_Time_NowUs(), offset, seconds, micros);
}

bool active() {
    TraceState& s = state();
    return s.fileOpen.load(std::memory_order_relaxed) || s.streamConnected.load(std::memory_order_relaxed) ||
           s.sleeping.load(std::memory_order_relaxed);
}

void closeFile(TraceState& s) {
    if (s.fd >= 0) ::close(s.fd);
    s.fd = -1;
    s.fileOpen = false;
}

bool openTraceFile(TraceState& s) {
    int fd = ::open(s.tracePath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kTraceFileMode);
    if (fd < 0) return false;
    // A file left by an older run may have wider permissions.
    ::fchmod(fd, kTraceFileMode);
    s.fd = fd;
    s.fileOpen = true;
    return true;
}

// Renames without ever replacing an existing file: on a clash "-1", "-2" ... go before the
// extension. The name used in *finalName.
bool renameNoReplace(const std::string& from, const std::string& base, const char* ext,
                     std::string* finalName) {
    for (int n = 0; n < 1000; ++n) {
        std::string to = n == 0 ? base + ext : base + "-" + std::to_string(n) + ext;
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
            if (finalName) *finalName = to;
            return true;
        }
        if (errno != EEXIST) return false;
    }
    return false;
}

std::string localDateText() {
    OI_UINT32 sec = 0, us = 0;
    OI_Time_GetLocalTime(&sec, &us);
    time_t t = (time_t)sec;
    struct tm tm;
    gmtime_r(&t, &tm);  // the seconds are already local
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%d_%H-%M-%S", &tm);
    return text;
}

// Deletes the oldest rotated trace when more than filesKept exist.
void cleanUpOldTraces(TraceState& s) {
    DIR* dir = ::opendir(s.logDir.c_str());
    if (!dir) {
        logError(traceLog(), "Failed to open directory");
        return;
    }
    int count = 0;
    std::string oldest;
    struct timespec oldestTime {};
    while (struct dirent* e = ::readdir(dir)) {
        if (strncmp(e->d_name, kTracePrefix, strlen(kTracePrefix)) != 0) continue;
        std::string path = s.logDir + "/" + e->d_name;
        struct stat st;
        if (::stat(path.c_str(), &st) != 0) {
            logError(traceLog(), "Failed to stat file");
            continue;
        }
        ++count;
        // Rotated files are never written again, so their modification time orders them by age.
        const struct timespec& t = st.st_mtim;
        if (oldest.empty() || t.tv_sec < oldestTime.tv_sec ||
            (t.tv_sec == oldestTime.tv_sec && t.tv_nsec < oldestTime.tv_nsec)) {
            oldest = path;
            oldestTime = t;
        }
    }
    ::closedir(dir);
    if (s.filesKept != 0 && count > (int)s.filesKept && !oldest.empty()) ::unlink(oldest.c_str());
}

void rotate(TraceState& s) {
    logDefault(traceLog(), "Rotate log file");
    closeFile(s);
    // The trace may have been opened elsewhere; rotated files go to the log directory.
    platform::paths::makeDirectories(s.logDir, 0755);
    renameNoReplace(s.tracePath, s.logDir + "/" + kTracePrefix + "-" + localDateText(), ".trlg", nullptr);
    cleanUpOldTraces(s);
    s.bytesWritten = 0;
    if (!openTraceFile(s)) {
        logError(traceLog(), "Failed to open new file for writing");
        return;
    }
    // Normally empty; not when the rename above failed.
    struct stat st;
    if (::fstat(s.fd, &st) == 0) s.bytesWritten = (OI_UINT64)st.st_size;
}

bool writeAll(int fd, const OI_BYTE* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= (size_t)w;
    }
    return true;
}

void streamSend(TraceState& s, const OI_BYTE* bytes, OI_UINT32 n) {
    if (!s.streamConnected || !s.stream || !s.service.send) return;
    OI_BYTE len[2] = {(OI_BYTE)n, (OI_BYTE)(n >> 8)};
    s.service.send(s.service.context, s.stream, len, 2);
    s.service.send(s.service.context, s.stream, bytes, n);
}

void writeOnQueue(const Record& r) {
    TraceState& s = state();
    if (s.fd >= 0) {
        if (s.bytesWritten > s.maxFileSize) rotate(s);
        if (s.fd < 0) return;
        if (writeAll(s.fd, r.bytes.get(), r.length)) {
            s.bytesWritten += r.length;
        } else {
            // No half record stays behind (a full disk): the file ends with whole records.
            if (::ftruncate(s.fd, (off_t)s.bytesWritten) != 0) logError(traceLog(), "Failed to write record");
        }
    }
    streamSend(s, r.bytes.get(), r.length);
}

void startStreamingService(TraceState& s) {
    if (!OI_IsInternalBuild() || !s.service.checkIn) return;
    if (!s.service.checkIn(s.service.context, "com.zelko.bluetooth.BTTracewell", HciTrace_StreamConnected)) {
        logError(traceLog(), "Error starting Bluetooth Tracewell Tavel service, error: %d", -1);
    }
}

bool startLoggingOnQueue(TraceState& s) {
    if (s.fd >= 0 && ::access(s.tracePath.c_str(), F_OK) == 0) return true;
    closeFile(s);
    if (s.tracePath.empty() || !openTraceFile(s)) {
        logError(traceLog(), "Failed to open file for writing");
        return false;
    }
    struct stat st;
    s.bytesWritten = ::fstat(s.fd, &st) == 0 ? (OI_UINT64)st.st_size : 0;
    cacheOffset();
    startStreamingService(s);
    return true;
}

void disconnectStream(TraceState& s) {
    s.streamConnected = false;
    if (s.stream && s.service.disconnect) s.service.disconnect(s.service.context, s.stream);
    s.stream = nullptr;
}

template <typename F>
auto onQueueSync(F&& f) {
    decltype(f()) result{};
    traceQueue()->sync([&] { result = f(); });
    return result;
}

void logLength(OI_BYTE* p, OI_UINT8 type, OI_UINT16 len) {
    p[0] = (OI_BYTE)len;
    if (type == HCI_PACKET_ACL) p[1] = (OI_BYTE)(len >> 8);
}

// Received HID keyboard reports keep only their ACL and L2CAP headers.
bool isKeyboardReport(const OI_BYTE* p, OI_UINT16 n) {
    if (n <= 9 || (p[8] & 0xFC) != 0xA0) return false;
    if (p[9] == 0x11 && n == 11 && (p[10] & ~0x10) == 0) return true;
    if (p[9] == 0x01 && (n == 18 || n == 19) && p[11] == 0) return true;
    return false;
}

}  // namespace

void HciTrace_AddClockOffset(OI_UINT64 clockUs, OI_INT64 offsetUs, OI_UINT32* seconds, OI_UINT32* micros) {
    OI_INT64 t = (OI_INT64)clockUs + offsetUs;
    if (t < 0) t = 0;
    *seconds = (OI_UINT32)(t / 1000000);
    *micros = (OI_UINT32)(t % 1000000);
}

OI_UINT8 HciTrace_RecordType(OI_UINT8 packetType, OI_BOOL sent) {
    switch (packetType) {
        case HCI_PACKET_COMMAND:
            return sent ? HCI_TRACE_TYPE_CMD : HCI_TRACE_TYPE_EVENT;
        case HCI_PACKET_EVENT:
            return HCI_TRACE_TYPE_EVENT;
        case HCI_PACKET_ACL:
            return sent ? HCI_TRACE_TYPE_ACL_SENT : HCI_TRACE_TYPE_ACL_RECEIVED;
        case HCI_PACKET_SCO:
            return sent ? HCI_TRACE_TYPE_SCO_SENT : HCI_TRACE_TYPE_SCO_RECEIVED;
        case 5:
        case 6:
            return sent ? HCI_TRACE_TYPE_NOTE : HCI_TRACE_TYPE_OTHER;
        case HCI_PACKET_CONTROL:
            return sent ? HCI_TRACE_TYPE_OTHER : HCI_TRACE_TYPE_LMP_RECEIVED;
        case 8:
            return sent ? HCI_TRACE_TYPE_OTHER : HCI_TRACE_TYPE_TYPE8_RECEIVED;
        default:
            return HCI_TRACE_TYPE_OTHER;
    }
}

OI_UINT16 HciTrace_BuildRecord(OI_BYTE* buffer, OI_UINT16 capacity, const OI_BYTE* payload, OI_UINT16 n,
                               OI_UINT8 type) {
    if (!buffer || capacity < HCI_TRACE_HEADER_SIZE) return 0;
    // The length field always tells what follows: a payload that does not fit is cut.
    OI_UINT16 copied = payload ? OI_MIN(n, (OI_UINT16)(capacity - HCI_TRACE_HEADER_SIZE)) : 0;
    OI_UINT32 seconds, micros;
    timestamp(&seconds, &micros);
    putBe32(buffer, (OI_UINT32)copied + 9);
    buffer[0] = 0;
    putBe32(buffer + 4, seconds);
    putBe32(buffer + 8, micros);
    buffer[12] = type;
    if (copied) memcpy(buffer + HCI_TRACE_HEADER_SIZE, payload, copied);
    return (OI_UINT16)(HCI_TRACE_HEADER_SIZE + copied);
}

void HciTrace_WriteRecord(const OI_BYTE* payload, OI_UINT16 n, OI_UINT8 type) {
    TraceState& s = state();
    if (!active()) return;
    const OI_UINT32 capacity = (OI_UINT32)n + 15;
    std::unique_ptr<OI_BYTE[]> bytes(new (std::nothrow) OI_BYTE[capacity]);
    if (!bytes) return;
    OI_UINT16 length =
        HciTrace_BuildRecord(bytes.get(), (OI_UINT16)OI_MIN(capacity, 0xFFFFu), payload, n, type);
    if (s.sleeping) {
        std::lock_guard<std::mutex> lock(s.sleepLock);
        if (s.sleepBuffer && s.sleepFill + length <= kSleepBufferSize) {
            memcpy(s.sleepBuffer.get() + s.sleepFill, bytes.get(), length);
            s.sleepFill += length;
        }
    }
    if (s.fileOpen || s.streamConnected) {
        auto record = std::make_shared<Record>(Record{std::move(bytes), length});
        traceQueue()->async([record] { writeOnQueue(*record); });
    }
}

void HciTrace_LogHciPacket(OI_UINT16 header, const OI_BYTE* data, OI_UINT16 n, OI_UINT8 type) {
    if (!active()) return;
    TraceState& s = state();
    OI_BYTE payload[HCI_TRACE_BUFFER_SIZE];
    OI_UINT16 pos = 0;
    payload[pos++] = (OI_BYTE)header;
    payload[pos++] = (OI_BYTE)(header >> 8);
    logLength(payload + pos, type, n);
    pos += type == HCI_PACKET_ACL ? 2 : 1;
    OI_UINT16 keep = data ? n : 0;
    if (type == HCI_PACKET_SCO && !s.rawAudio) keep = 0;
    OI_UINT16 media = s.mediaCid;
    if (type == HCI_PACKET_ACL && media && !s.rawAudio && data && n >= 4 &&
        (OI_UINT16)(data[2] | data[3] << 8) == media) {
        keep = OI_MIN(keep, (OI_UINT16)20);
    }
    keep = OI_MIN(keep, (OI_UINT16)(sizeof payload - pos));
    if (keep) memcpy(payload + pos, data, keep);
    if (!s.rawSecrets) HciTrace_RedactSent(type, header, payload + pos, keep);
    HciTrace_WriteRecord(payload, (OI_UINT16)(pos + keep), HciTrace_RecordType(type, TRUE));
}

namespace {

// Apart from HciTrace_FilterType, so that the check made for every packet received while no
// trace runs stays a few instructions.
[[gnu::noinline]] void filterActive(const OI_BYTE* packet, OI_UINT16 n, OI_UINT8 type) {
    TraceState& s = state();
    OI_UINT16 keep = n;
    if (type == HCI_PACKET_SCO && !s.rawAudio) keep = OI_MIN(n, (OI_UINT16)3);
    if (type == HCI_PACKET_ACL && !s.hid && isKeyboardReport(packet, n)) keep = 8;
    if (!s.rawSecrets && HciTrace_HasSecrets(type, packet, keep)) {
        OI_BYTE copy[HCI_TRACE_BUFFER_SIZE];
        keep = OI_MIN(keep, (OI_UINT16)sizeof copy);
        memcpy(copy, packet, keep);
        HciTrace_RedactReceived(type, copy, keep);
        HciTrace_WriteRecord(copy, keep, HciTrace_RecordType(type, FALSE));
        return;
    }
    HciTrace_WriteRecord(packet, keep, HciTrace_RecordType(type, FALSE));
}

}  // namespace

void HciTrace_FilterType(const OI_BYTE* packet, OI_UINT16 n, OI_UINT8 type) {
    if (active() && packet) filterActive(packet, n, type);
}

void HciTrace_Note(const char* text) {
    if (text)
        HciTrace_WriteRecord((const OI_BYTE*)text, (OI_UINT16)strnlen(text, 0xFFF0), HCI_TRACE_TYPE_NOTE);
}

void HciTrace_Marker(const char* text) {
    if (text)
        HciTrace_WriteRecord((const OI_BYTE*)text, (OI_UINT16)strnlen(text, 0xFFF0), HCI_TRACE_TYPE_MARKER);
}

static void terminateForFatalPath(void);

OI_BOOL HciTrace_Init(const char* path) {
    // The fatal path closes the trace and stack dumps mark it.
    OI_Seam_SetPacketLogger(HciTrace_Marker, terminateForFatalPath);
    return onQueueSync([&] {
        TraceState& s = state();
        s.logDir = OI_LogDirectory().substr(0, 256);
        logDefault(traceLog(), "Init sniff %s gLogPath:%s", path ? path : "(null)", s.tracePath.c_str());
        if (s.tracePath.empty()) {
            if (path) {
                s.tracePath = path;
            } else {
                platform::paths::makeDirectories(s.logDir, 0755);
                s.tracePath = (s.logDir + "/tethrad-hci-latest.trlg").substr(0, 1024);
            }
        }
        startStreamingService(s);
        return (OI_BOOL)TRUE;
    });
}

static void terminateForFatalPath(void) {
    HciTrace_Terminate();
}

OI_BOOL HciTrace_Terminate(void) {
    return onQueueSync([] {
        TraceState& s = state();
        logDefault(traceLog(), "Terminate sniff");
        closeFile(s);
        s.tracePath.clear();
        disconnectStream(s);
        return (OI_BOOL)TRUE;
    });
}

OI_BOOL HciTrace_StartLogging(void) {
    return onQueueSync([] {
        logDefault(traceLog(), "Start logging");
        return (OI_BOOL)startLoggingOnQueue(state());
    });
}

OI_BOOL HciTrace_StopLogging(const char* directory, char* outName) {
    std::string dir = directory ? directory : "";
    return onQueueSync([&] {
        TraceState& s = state();
        logDefault(traceLog(), "Stop logging");
        if (s.fd < 0) return (OI_BOOL)FALSE;
        closeFile(s);
        OI_TIME now;
        OI_Time_Now(&now);
        std::string base =
            (dir.empty() ? s.logDir : dir) + "/" + kTracePrefix + "-" + std::to_string(now.seconds);
        std::string name;
        // A name longer than the caller's buffer would be lost: the file stays where it is.
        if (base.size() + strlen(".trlg") + 4 > 255) return (OI_BOOL)FALSE;
        if (!renameNoReplace(s.tracePath, base, ".trlg", &name)) return (OI_BOOL)FALSE;
        if (outName) snprintf(outName, 255, "%s", name.c_str());
        disconnectStream(s);
        return (OI_BOOL)TRUE;
    });
}

OI_BOOL HciTrace_StopAndRotate(const char* newPath) {
    std::string to = newPath ? newPath : "";
    return onQueueSync([&] {
        TraceState& s = state();
        logDefault(traceLog(), "Stop and rotate logging");
        if (s.fd < 0) return (OI_BOOL)FALSE;
        closeFile(s);
        if (to.empty()) return (OI_BOOL)FALSE;
        // Never replace a trace that is already there.
        return (OI_BOOL)(::renameat2(AT_FDCWD, s.tracePath.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) ==
                         0);
    });
}

void HciTrace_SetConfig(OI_BOOL rawAudio, OI_BOOL hid, OI_UINT32 maxFileSize, OI_UINT32 filesKept) {
    onQueueSync([&] {
        TraceState& s = state();
        auto text = [](bool b) { return b ? "enabled" : "disabled"; };
        logDefault(
            traceLog(),
            "Change HCI config settings to rawAudio:%s->%s HID:%s->%s fileSize:%dMB->%dMB #ofTraces:%d->%d",
            text(s.rawAudio), text(rawAudio), text(s.hid), text(hid), (int)(s.maxFileSize / 1000000),
            (int)(maxFileSize / 1000000), (int)s.filesKept, (int)filesKept);
        s.rawAudio = rawAudio;
        s.hid = hid;
        s.maxFileSize = maxFileSize;
        s.filesKept = filesKept;
        return 0;
    });
}

void HciTrace_SetRawSecrets(OI_BOOL raw) {
    state().rawSecrets = raw;
}

void HciTrace_SetMediaCid(OI_UINT16 cid) {
    state().mediaCid = cid;
}

void HciTrace_SetHeader(const char* text) {
    TraceState& s = state();
    std::vector<OI_BYTE> saved;
    size_t len = text ? strlen(text) : 0;
    if (text && len <= HCI_TRACE_BUFFER_SIZE) {
        logDefault(traceLog(), "Set header to %s", text);
        // Room for every line's record: each line costs its text and a 13-byte header.
        size_t lines = 1;
        for (const char* c = text; *c; ++c) lines += *c == '\n';
        const size_t room = len + lines * HCI_TRACE_HEADER_SIZE;
        saved.reserve(room);
        const char* line = text;
        while (true) {
            const char* end = strchr(line, '\n');
            size_t n = end ? (size_t)(end - line) : strlen(line);
            HciTrace_WriteRecord((const OI_BYTE*)line, (OI_UINT16)n, HCI_TRACE_TYPE_HEADER);
            OI_BYTE record[HCI_TRACE_HEADER_SIZE + HCI_TRACE_BUFFER_SIZE];
            OI_UINT16 r = HciTrace_BuildRecord(record, (OI_UINT16)sizeof record, (const OI_BYTE*)line,
                                               (OI_UINT16)n, HCI_TRACE_TYPE_HEADER);
            if (saved.size() + r <= room) saved.insert(saved.end(), record, record + r);
            if (!end) break;
            line = end + 1;
        }
        saved.shrink_to_fit();
    }
    traceQueue()->sync([&] { s.header = std::move(saved); });
}

void HciTrace_StreamConnected(HciTraceStream* connection) {
    traceQueue()->async([connection] {
        TraceState& s = state();
        if (s.fd < 0) startLoggingOnQueue(s);
        logDefault(traceLog(), "Started Tracewell sniffing");
        s.stream = connection;
        s.streamConnected = true;
        if (!s.header.empty()) streamSend(s, s.header.data(), (OI_UINT32)s.header.size());
    });
}

void HciTrace_SetStreamService(const HCI_TRACE_STREAM_SERVICE* service) {
    traceQueue()->sync([&] { state().service = service ? *service : HCI_TRACE_STREAM_SERVICE{}; });
}

void HciTrace_APSleep(void) {
    TraceState& s = state();
    HciTrace_Note("AP Sleep");
    {
        std::lock_guard<std::mutex> lock(s.clockLock);
        s.offsetValid = false;
    }
    std::lock_guard<std::mutex> lock(s.sleepLock);
    if (s.sleepBuffer) logError(traceLog(), "Received sleep with a sleep buffer already allocated");
    s.sleepBuffer.reset(new (std::nothrow) OI_BYTE[kSleepBufferSize]());
    s.sleepFill = 0;
    s.sleeping = s.sleepBuffer != nullptr;
}

void HciTrace_APWake(OI_BOOL byBluetooth) {
    TraceState& s = state();
    {
        std::lock_guard<std::mutex> lock(s.sleepLock);
        if (s.sleepBuffer && byBluetooth) {
            OI_AMPVANE_VALUE value{};
            value.type = OI_AMPVANE_BYTES;
            value.size = (OI_UINT16)s.sleepFill;
            value.value.ptr = s.sleepBuffer.get();
            OI_Ampvane_LogEvent("BluetoothWakeTrace", "HCITrace", &value);
        }
        s.sleepBuffer.reset();
        s.sleepFill = 0;
        s.sleeping = false;
    }
    cacheOffset();
    HciTrace_Note(byBluetooth ? "AP Wake - Bluetooth" : "AP Wake - Other");
}

void HciTrace_Flush(void) {
    traceQueue()->sync([] {});
}

void HciTrace_ResetAll(void) {
    onQueueSync([] {
        TraceState& s = state();
        closeFile(s);
        disconnectStream(s);
        s.tracePath.clear();
        s.logDir.clear();
        s.bytesWritten = 0;
        s.maxFileSize = 3000000;
        s.filesKept = 5;
        s.header.clear();
        s.service = HCI_TRACE_STREAM_SERVICE{};
        s.rawAudio = false;
        s.hid = false;
        s.rawSecrets = false;
        s.mediaCid = 0;
        {
            std::lock_guard<std::mutex> lock(s.clockLock);
            s.offsetValid = false;
            s.offsetUs = 0;
        }
        std::lock_guard<std::mutex> lock(s.sleepLock);
        s.sleepBuffer.reset();
        s.sleepFill = 0;
        s.sleeping = false;
        return 0;
    });
}
