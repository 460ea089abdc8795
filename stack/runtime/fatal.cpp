// Fatal errors, restart requests, and the controller's firmware logs, core dumps and UART
// log.

#include "stack/runtime/fatal.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "platform/paths/paths.h"
#include "stack/runtime/debug.h"
#include "stack/runtime/fatal_internal.h"
#include "stack/runtime/osport.h"
#include "stack/runtime/seams_internal.h"

namespace {

void defaultTerminator(OI_TERMINATE_KIND kind, int exitStatus) {
    fflush(stdout);
    fflush(stderr);
    if (kind == OI_TERMINATE_ABORT) abort();
    // The packet log is already closed; skipping the static destructors keeps threads that
    // still run from touching torn-down state on the way out.
    _exit(exitStatus);
}

// Core-dump state: changed only under the stack lock on the thread that handles events.
struct CoreDump {
    bool enabled = false;
    bool inProgress = false;
    OI_CALLBACK_HANDLE timer = 0;
    bool haveTimer = false;
    std::string fileName;
};
// The hooks of the fatal paths and the core dump in progress.
struct FatalState {
    std::atomic<OI_TERMINATOR> terminator{defaultTerminator};
    std::atomic<OI_CRASH_CAPTURE_FUNC> crashCapture{nullptr};
    std::atomic<bool> firmwareLogCapture{false};
    CoreDump coreDump;
} g;

// Opens for appending, creating the file readable by its owner only and never through a
// link (the log directory may be writable by others): controller memory and
// its logs may hold keys.
int openPrivateAppend(const std::string& path) {
    return open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
}

void writeAll(int fd, const void* data, size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        ssize_t k = write(fd, p, n);
        if (k < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += k;
        n -= static_cast<size_t>(k);
    }
}

}  // namespace

void OI_Fatal_SetTerminator(OI_TERMINATOR terminator) {
    g.terminator.store(terminator ? terminator : defaultTerminator);
}

void OI_Fatal_Terminate(OI_TERMINATE_KIND kind, int exitStatus) {
    g.terminator.load()(kind, exitStatus);
}

void OI_Fatal_SetCrashCapture(OI_CRASH_CAPTURE_FUNC capture) {
    g.crashCapture.store(capture);
}

std::string OI_LogDirectory(void) {
    const char* home = nullptr;
    struct passwd pw, *result = nullptr;
    char buf[1024];
    if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &result) == 0 && result) home = result->pw_dir;
    std::string dir = std::string(home && *home ? home : "/var/mobile") + "/Library/Logs/Bluetooth";
    return platform::paths::resolve(dir);
}

void OI_FatalError(OI_STATUS reason) {
    OI_StackDump(reason);
    OI_CaptureFirmwareLogs();
    OI_Printf("Fatal error - %!\n", reason);
    OI_Fatal_CaptureLogs();
    OI_Fatal_Terminate(OI_TERMINATE_ABORT, 0);
}

void OI_Restart(OI_STATUS reason) {
    if (OI_IsInternalBuild()) {
        OI_FatalError(reason);
        return;
    }
    OI_Printf("\nRestarting with reason - %!\n", reason);
    OI_Fatal_CaptureLogs();
    OI_Fatal_Terminate(OI_TERMINATE_EXIT, 0);
}

void OI_Fatal_CaptureLogs(void) {
    OI_SeamInternal_TraceTerminate();
    OI_AssertCapture();
}

void OI_SetFirmwareLogCaptureEnabled(OI_BOOL enabled) {
    g.firmwareLogCapture.store(enabled != 0);
}

void OI_CaptureFirmwareLogs(void) {
    if (!g.firmwareLogCapture.load()) return;
    OI_Printf("------------------------- Triggering BT FW logs capture ------------------------------\n");
    OI_CRASH_CAPTURE_FUNC capture = g.crashCapture.load();
    if (capture) capture("com.zelko.driver.ZelkoTesslarBTDriver", "Firmware", "tethrad-crash");
}

void OI_DumpUartLog(void) {
    int in = open(platform::paths::resolve("/dev/uart.log").c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return;
    std::string dir = OI_LogDirectory();
    platform::paths::makeDirectories(dir, 0755);
    int out = openPrivateAppend(dir + "/uart.log");
    if (out < 0) {
        close(in);
        return;
    }
    OI_UINT32 seconds = 0, microseconds = 0;
    OI_Time_GetLocalTime(&seconds, &microseconds);
    char header[64];
    int n = snprintf(header, sizeof header, "START DUMP : %d.%d\n", static_cast<int>(seconds),
                     static_cast<int>(microseconds));
    writeAll(out, header, static_cast<size_t>(n));
    char block[1024];
    for (;;) {
        ssize_t k = read(in, block, sizeof block);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) break;
        writeAll(out, block, static_cast<size_t>(k));
    }
    close(out);
    close(in);
}

void OI_FirmwareCoreDump_SetEnabled(OI_BOOL enabled) {
    g.coreDump.enabled = enabled != 0;
}

OI_BOOL OI_FirmwareCoreDump_IsEnabled(void) {
    return g.coreDump.enabled ? TRUE : FALSE;
}

OI_BOOL OI_FirmwareCoreDump_InProgress(void) {
    return g.coreDump.inProgress ? TRUE : FALSE;
}

void OI_Fatal_ResetCoreDump(void) {
    g.coreDump = CoreDump{};
}

void OI_Fatal_ResetState(void) {
    g.terminator.store(defaultTerminator);
    g.crashCapture.store(nullptr);
    g.firmwareLogCapture.store(false);
    g.coreDump = CoreDump{};
}

void OI_FirmwareCoreDump_Write(const OI_BYTE* segment, OI_UINT16 length) {
    CoreDump& cd = g.coreDump;
    if (!cd.enabled) return;
    if (cd.haveTimer) {
        OI_Dispatch_CancelFunc(cd.timer);
        cd.haveTimer = false;
    }
    if (segment && length >= 7 && segment[2] == 0x1B && segment[3] == 0x03 && segment[6] == 0xFF) {
        OI_FirmwareCoreDump_Complete(nullptr);
        return;
    }
    if (OI_Dispatch_RegisterTimedFunc(OI_FirmwareCoreDump_Complete, nullptr, 100, &cd.timer) == OI_OK)
        cd.haveTimer = true;
    else
        OI_Printf("Could not register timeout for CoreDump abort.\n");
    bool first = !cd.inProgress;
    if (first) {
        cd.inProgress = true;
        OI_Printf("FIRMWARE CRASH.  Core Dump in progress\n");
    }
    OI_Printf("_coreDump buf 0x%x, len %d \n", static_cast<unsigned>(reinterpret_cast<uintptr_t>(segment)),
              static_cast<int>(length));
    if (cd.fileName.empty()) {
        OI_UINT32 seconds = 0;
        OI_Time_GetLocalTime(&seconds, nullptr);
        time_t t = static_cast<time_t>(seconds);
        struct tm tm;
        char stamp[60] = "";
        if (gmtime_r(&t, &tm)) strftime(stamp, sizeof stamp, "%Y_%m_%d_%H_%M_%S", &tm);
        std::string dir = OI_LogDirectory();
        platform::paths::makeDirectories(dir, 0755);
        char name[256];
        snprintf(name, sizeof name, "%s/tethrad-FWCOREDUMP_%s.log", dir.c_str(), stamp);
        cd.fileName = name;
    }
    if (!segment || length == 0) return;
    int fd = openPrivateAppend(cd.fileName);
    if (fd < 0) return;
    writeAll(fd, segment, length);
    close(fd);
}

void OI_FirmwareCoreDump_Complete(OI_DISPATCH_ARG*) {
    g.coreDump.haveTimer = false;
    OI_Printf("FIRMWARE CRASH.  Core Dump complete. Aborting.\n");
    OI_Restart(BT_CONTROLLER_CORE_DUMP);
}
