/*
 * Tunes the Bluetooth link while an A2DP or HFP stream runs and gathers statistics about it.
 * Callbacks from the stack, the chipset and the daemon post their work to one queue, where the
 * session records, the bitrate state and the pending reports change. The power tables have a mutex
 * of their own, since the state dump reads them outside that queue. A stream start sets antenna
 * diversity, asks the chipset for quality reports and opens a record; the reports then feed the
 * sums, the encoder's bitrate steps and the log, and the stream's end submits the record. Stack
 * calls made through LinkManagerHost rely on the manager to hold the stack lock.
 */
#include "Server/links/BTLinkManager.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "Server/audio/A2DPProfile.h"
#include "Server/core/Locks.h"
#include "Server/core/Managers.h"
#include "Server/core/SystemInfo.h"
#include "Server/core/apps/LeServices.h"
#include "Server/handsfree/HandsfreeAGProfile.h"
#include "Server/managers/Device.h"
#include "Server/managers/StackManager.h"
#include "Server/platform/DebugSettings.h"
#include "Server/platform/Fatal.h"
#include "Server/platform/LogCategories.h"
#include "Server/platform/clients/Metrics.h"
#include "stack/classic/devmgr.h"
#include "stack/classic/devmgr_settings.h"
#include "stack/hci/hci_connection.h"

namespace {

platform::log::Log* linkLog() {
    return logHandle(LogCategory::Core);
}

// Report offsets.
constexpr size_t kDiversityInterval = 1, kRssi = 6, kTxPower = 9, kA2dpShareCount = 12, kA2dp2Mbps = 14,
                 kA2dpTx = 16, kA2dpRetx = 18, kA2dpCrc = 20, kA2dpRx = 22, kChannelMap = 76, kNoiseFloor = 86,
                 kAnt0 = 165, kAnt1 = 167, kSwitches = 169, kMinGood = 171, kMaxGood = 173, kP50 = 175, kP75 = 176,
                 kP90 = 177, kChannels = 178;

// An empty total gives 0.0, so a report without packets prints as 0.0% and not as NaN or infinity.
double percent(double count, double total) {
    return total == 0 ? 0.0 : count * 100.0 / total;
}

DebugSettings* settings() {
    return DebugSettings::instance();
}

// Folds one report into a session's running sums. LinkQualityReport::complete() must have run on
// it first, because the percentile and channel count bytes read here are derived values.
void addQuality(LinkQualityAccumulators& q, const LinkQualityReport& r, bool diversity) {
    const int8_t p[3] = {r.i8(kP50), r.i8(kP75), r.i8(kP90)};
    for (int i = 0; i < 3; ++i) {
        q.noiseFloorSum[i] += p[i];
        q.noiseFloorMax[i] = std::max<int32_t>(q.noiseFloorMax[i], p[i]);
    }
    const uint8_t channels = r.bytes[kChannels];
    ++q.reportCount;
    q.channelCountSum += channels;
    // Zero in fewestChannels means "none seen yet", so a report with no channels can't become the
    // minimum. Counts of 0, 40, 0 and 25 in turn leave 25.
    if (channels != 0 && (q.fewestChannels == 0 || channels < q.fewestChannels)) q.fewestChannels = channels;
    // The remaining fields, reportSeconds included, grow only when link diversity is supported.
    if (!diversity) return;
    q.reportSeconds += r.bytes[kDiversityInterval];
    q.antenna0Packets += r.u16(kAnt0);
    q.antenna1Packets += r.u16(kAnt1);
    q.switches += r.u16(kSwitches);
    q.maxGoodSum += r.u16(kMaxGood);
    q.minGoodSum += r.u16(kMinGood);
}

// The table bytes as signed power values in steps of 1/`steps` dB.
struct Table {
    // Holds a reference, so a Table must not outlive the vector it was built from.
    const std::vector<uint8_t>& bytes;
    double steps;
    // The cast brings back the sign: byte 0xF8 is -8, which gives -2.0 with 4 steps per dB. There
    // is no bounds check here, so callers test the table's size first.
    double operator[](size_t i) const { return static_cast<int8_t>(bytes[i]) / steps; }
};

// The attribute makes the compiler check the arguments against the format string.
std::string format(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* f, ...) {
    char buffer[512];
    va_list args;
    va_start(args, f);
    // Text longer than 511 characters is cut to fit the buffer, terminator included.
    vsnprintf(buffer, sizeof buffer, f, args);
    va_end(args);
    return buffer;
}

std::string hex(const std::vector<uint8_t>& bytes) {
    std::string out;
    for (uint8_t b : bytes) out += format("%02x", b);
    return out;
}

BTLinkManager* g_manager = nullptr;

}  // namespace

// ---- the report ----

void LinkQualityReport::complete() {
    // Works on a copy, so the noise floors in the report keep their channel order while the copy
    // is sorted.
    std::array<uint8_t, 79> floors{};
    std::memcpy(floors.data(), bytes.data() + kNoiseFloor, floors.size());
    // The sort compares unsigned bytes. For values of the same sign that is also the signed order:
    // -96 (0xA0) comes before -80 (0xB0).
    std::sort(floors.begin(), floors.end());
    // With 79 sorted entries, indexes 40, 59 and 71 lie near 50, 75 and 90 percent of the way up
    // (79 * 0.9 = 71.1). The derived bytes go to offsets 175 to 178, behind the last measured
    // field, so they overwrite none of the offsets named above.
    bytes[kP50] = floors[40];
    bytes[kP75] = floors[59];
    bytes[kP90] = floors[71];
    unsigned channels = 0;
    // The map is a bit set of ten bytes, one bit per channel. The sum can't exceed 80, so it fits
    // the single byte it is stored in.
    for (size_t i = 0; i < 10; ++i) channels += std::popcount(bytes[kChannelMap + i]);
    bytes[kChannels] = static_cast<uint8_t>(channels);
}

// ---- the daemon's host ----

bool LinkManagerHost::isStackReady() {
    return StackManager::instance()->state() == STACK_READY;
}

bool LinkManagerHost::supportsLinkDiversity() {
    return SystemInfo::instance()->supportsLinkDiversity();
}

bool LinkManagerHost::supportsHfpLinkQuality() {
    return SystemInfo::instance()->supportsHfpLinkQuality();
}

bool LinkManagerHost::supportsWirelessChargingPowerMode() {
    return SystemInfo::instance()->supportsWirelessChargingPowerMode();
}

// This method and the stack calls below it, down to setInterlacedScans(), take no lock themselves.
// The manager holds a StackLockGuard around them, and a new caller must do the same.
bool LinkManagerHost::isMaster(const BD_ADDR& address) {
    return OI_DEVMGR_IsMaster(&address);
}

// Copies the handle out while the caller holds the stack lock, so the connection record isn't
// needed afterwards. On false, the handle keeps the value the caller gave it.
bool LinkManagerHost::aclHandle(const BD_ADDR& address, uint16_t& handle) {
    OI_HCI_CONNECTION* c = OI_HCI_AclConnectionFromAddr(&address);
    if (!c) return false;
    handle = c->lmHandle;
    return true;
}

// Looks up the synchronous link that carries call audio; it has a handle of its own, different
// from that of the ACL link.
bool LinkManagerHost::scoHandle(const BD_ADDR& address, uint16_t& handle) {
    OI_HCI_CONNECTION* c = OI_HCI_ScoConnectionFromAddr(&address);
    if (!c) return false;
    handle = c->lmHandle;
    return true;
}

uint8_t LinkManagerHost::aclConnectionCount() {
    return OI_HCI_NumAclConnections();
}

bool LinkManagerHost::registerRoleChange(OI_DEVMGR_ROLE_CHANGE_CB callback) {
    return OI_DEVMGR_RegisterRoleChangeCallback(callback) == OI_OK;
}

// The two results are independent: the page scan is set even when the inquiry scan failed.
void LinkManagerHost::setInterlacedScans(bool interlaced, bool& inquiryOk, bool& pageOk) {
    // The stack's setters take "standard": the opposite of interlaced.
    inquiryOk = OI_DEVMGR_SetInquiryScanType(!interlaced) == OI_OK;
    pageOk = OI_DEVMGR_SetPageScanType(!interlaced) == OI_OK;
}

// The profile's lock covers only the lookup. This and the next three methods take it themselves,
// so callers need not hold it.
uint16_t LinkManagerHost::a2dpStreamHandle(const Device* device) {
    A2DPProfile* p = A2DPProfile::instance();
    MutexGuard g(p->lock());
    return p->streamConfigs().getStreamHandleForDevice(device);
}

Device* LinkManagerHost::a2dpDevice(uint16_t handle) {
    A2DPProfile* p = A2DPProfile::instance();
    MutexGuard g(p->lock());
    return p->streamConfigs().getDeviceForHandle(handle);
}

uint32_t LinkManagerHost::a2dpBitrate(uint16_t handle) {
    A2DPProfile* p = A2DPProfile::instance();
    MutexGuard g(p->lock());
    return p->streamConfigs().getBitrate(handle);
}

bool LinkManagerHost::a2dpAacActive(uint16_t handle) {
    A2DPProfile* p = A2DPProfile::instance();
    MutexGuard g(p->lock());
    return p->streamConfigs().isAACActive(handle);
}

// Returns before the rate is applied. The audio device is looked up by handle once the block runs
// on the media queue, so a stream that is gone by then is skipped.
void LinkManagerHost::applyEncoderBitrate(uint16_t handle, uint32_t kbps) {
    mediaQueue().async([handle, kbps] {
        A2DPProfile* p = A2DPProfile::instance();
        MutexGuard g(p->lock());
        if (A2DPAudioDeviceInterface* device = p->audioDevice(handle))
            device->setLinkAdaptEncoderBitrate(static_cast<int32_t>(kbps));
        platform::log::logDefault(linkLog(), "A2DP LinkQualityReport adjustLinkAdaptiveEncoderBitrate to %d",
                                  static_cast<int>(kbps));
    });
}

uint16_t LinkManagerHost::hfpHandle(Device* device) {
    return HandsfreeAGProfile::instance()->getHandleForDevice(device);
}

// The values start at zero, so a getter that writes nothing yields zero flags. A profile other
// than HFP is read as A2DP; onPowerSource() asks only for those two.
std::array<uint8_t, 3> LinkManagerHost::epaSettings(int profile) {
    int8_t v[3] = {0, 0, 0};
    if (profile == static_cast<int>(BTLinkManager::kStreamHfp))
        HandsfreeAGProfile::instance()->getEPASettings(&v[0], &v[1], &v[2]);
    else
        A2DPProfile::instance()->getEPASettings(&v[0], &v[1], &v[2]);
    return {static_cast<uint8_t>(v[0]), static_cast<uint8_t>(v[1]), static_cast<uint8_t>(v[2])};
}

// A failed query reads as 0, which onPowerSource() treats like any source that is not wireless
// charging.
int LinkManagerHost::powerSource() {
    int source = 0;
    if (SystemMonitor::instance()->getPowerSource(&source) != 0) return 0;
    return source;
}

void LinkManagerHost::submit(const A2dpLinkStatistics& statistics) {
    Metrics::instance()->submitA2dpLinkInfo(statistics);
}

void LinkManagerHost::submit(const HfpLinkStatistics& statistics) {
    Metrics::instance()->submitHfpLinkInfo(statistics);
}

// The second share is the unsigned rest to 100, so percentExternal must not exceed 100 or the
// subtraction wraps. endA2dpStatistics() caps it before the call.
void LinkManagerHost::powerLogA2dp(uint32_t duration, uint32_t percentExternal) {
    if (LePowerLogApi* log = leServices().powerLog) log->a2dpSession(duration, percentExternal, 100 - percentExternal);
}

// Both shares need the same upper limit of 100, which endHfpStatistics() applies.
void LinkManagerHost::powerLogHfp(uint32_t duration, uint32_t a, uint32_t b) {
    if (LePowerLogApi* log = leServices().powerLog) log->hfpSession(duration, a, 100 - a, b, 100 - b);
}

// Wall clock time in seconds, which can jump backwards when the clock is set. That is why the
// session ends compare it with the start before they subtract.
double LinkManagerHost::now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// ---- the manager ----

void BTLinkManager::roleChanged(const BD_ADDR* address, OI_UINT8 role) {
    if (!address) return;
    // The stack calls this under its lock: the line is written on the queue.
    const BD_ADDR copy = *address;
    // The address is captured by value, so the block doesn't depend on the stack's pointer after
    // this callback returns.
    BTLinkManager::instance()->queue_.async([copy, role] {
        // Six pairs of hex digits and five colons make 17 characters, plus the terminator.
        char text[18];
        snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", copy.addr[0], copy.addr[1], copy.addr[2],
                 copy.addr[3], copy.addr[4], copy.addr[5]);
        platform::log::logDefault(linkLog(), "Role state for %{private}s changed to %s", text, role ? "slave" : "master");
    });
}

// The language runs the initializer of a local static once, even when several threads make the
// first call together. The manager isn't deleted here, so hooks and callbacks can go on using the
// pointer.
BTLinkManager* BTLinkManager::instance() {
    static BTLinkManager* manager = [] {
        g_manager = new BTLinkManager();
        return g_manager;
    }();
    return manager;
}

// A caller may pass its own host to replace the stack and profile calls; null selects the default
// one.
BTLinkManager::BTLinkManager(std::unique_ptr<LinkManagerHost> host)
    : host_(host ? std::move(host) : std::make_unique<LinkManagerHost>()) {
    // The queue starts in the constructor, so work can be posted before init() is called.
    queue_.start();
}

// Leaves the chipset's listeners before the queue stops, so that reports cease before the queue
// they are posted to. The registrations made by start() are undone in stop(), not here.
BTLinkManager::~BTLinkManager() {
    if (Chipset* c = chipset(); c && listening_) c->removeListener(this);
    queue_.stop();
}

Chipset* BTLinkManager::chipset() const {
    // Looked up for each use and possibly null, so the callers test the result.
    return Chipset::instance();
}

// True for chip ids 9 to 1999. An id of 2000 or more gives false, and so does a missing chipset.
bool BTLinkManager::isChipIdAtLeast9() const {
    Chipset* c = chipset();
    return c && c->chipId() >= 9 && c->chipId() <= 1999;
}

// Waits on an empty block, so work posted before the call has run when this returns.
void BTLinkManager::drain() {
    queue_.sync([] {});
}

void BTLinkManager::init() {
    queue_.async([this] { start(); });
}

void BTLinkManager::shutdown() {
    queue_.async([this] { stop(); });
}

// Runs on the queue. The listeners are joined before the stack's state is tested, so a start that
// happens in between still arrives through stackDidStart().
void BTLinkManager::start() {
    StackManager::instance()->addListener(this);
    if (DaemonCore* core = DaemonCore::instance()) core->addListener(this);
    SystemMonitor::instance()->addPowerSourceListener(this);
    onPowerSource(host_->powerSource());
    if (!host_->isStackReady()) {
        platform::log::logError(linkLog(), "Stack not started, cannot register for role change callbacks");
        return;
    }
    {
        // The scope gives the stack lock back before onStackStarted() makes its chipset calls.
        StackLockGuard lock;
        host_->registerRoleChange(roleChanged);
    }
    // The stack came up before this manager joined its listeners: its start work runs now.
    onStackStarted();
}

// Closes open sessions first, so that their statistics are submitted before the manager leaves its
// listeners.
void BTLinkManager::stop() {
    endA2dpStatistics();
    endHfpStatistics();
    StackManager::instance()->removeListener(this);
    if (DaemonCore* core = DaemonCore::instance()) core->removeListener(this);
    SystemMonitor::instance()->removePowerSourceListener(this);
    // The callback is withdrawn only while the stack is up; stackWillStop() has cleared the flag
    // otherwise.
    if (stackStarted_) {
        StackLockGuard lock;
        host_->registerRoleChange(nullptr);
    }
}

// Writes two chip-wide settings, using kNoLink in place of a connection handle. A failure of the
// first is only logged and doesn't hold back the second.
void BTLinkManager::setDiversityDefaults() {
    Chipset* c = chipset();
    if (!c || !host_->supportsLinkDiversity()) return;
    uint8_t response[10];
    uint16_t length = sizeof response;
    const int antenna = 0;
    if (c->setAntennaPreference(kNoLink, 2, antenna, 0, 0, length, response) == 0)
        platform::log::logDefault(linkLog(), "Default diversity antenna set to %d", antenna);
    else
        platform::log::logError(linkLog(), "Failed to set default diversity antenna to %d", antenna);
    const int follow = 1;
    // The length is set again because the first call may have changed it.
    length = sizeof response;
    if (c->setAntennaPreference(kNoLink, 6, follow, 0, 0, length, response) == 0)
        platform::log::logDefault(linkLog(), "Diversity follow mode set to %d", follow);
    else
        platform::log::logError(linkLog(), "Failed to set diversity follow mode to %d", follow);
}

// Posts the work, so the stack's notification isn't held up by the chipset commands that follow a
// start.
void BTLinkManager::stackDidStart() {
    queue_.async([this] { onStackStarted(); });
}

// Waiting here also lets work that was queued earlier finish before the stack goes on stopping.
void BTLinkManager::stackWillStop() {
    // At once: no work posted after this may see a started stack.
    queue_.sync([this] { stackStarted_ = false; });
}

void BTLinkManager::onStackStarted() {
    stackStarted_ = true;
    setDiversityDefaults();
    readPowerTables();
}

// Chooses the tables by chip id: one for id 10, three for ids 2000 to 3999. Another id leaves
// tables_ as it was.
void BTLinkManager::readPowerTables() {
    Chipset* c = chipset();
    if (!c) return;
    const uint32_t id = c->chipId();
    // Each read gets its buffer's capacity and keeps the bytes the controller gave.
    auto read = [c](uint8_t table, uint16_t capacity) {
        std::vector<uint8_t> buffer(capacity);
        uint16_t length = capacity;
        // A failed read becomes an empty vector, which powerTargetLines() takes to mean that there
        // is no table.
        if (c->readFactoryCalibrationTable(table, length, buffer.data()) != 0) length = 0;
        // A reported length above the capacity is cut to it; otherwise resize() would append zero
        // bytes that were never read.
        buffer.resize(std::min(length, capacity));
        return buffer;
    };
    PowerTables t;
    if (id == 10) {
        platform::log::logInfo(linkLog(), "Reading back the vendor power table");
        t.vendor = read(81, kVendorTableCapacity);
    } else if (id >= 2000 && id <= 3999) {
        platform::log::logInfo(linkLog(), "Reading back the PPR power table");
        t.ppr = read(145, kPprTableCapacity);
        platform::log::logInfo(linkLog(), "Reading back the regulatory power table");
        t.regulatory = read(146, kRegulatoryTableCapacity);
        platform::log::logInfo(linkLog(), "Reading back the SAR power table");
        t.sar = read(147, kSarTableCapacity);
    } else {
        return;
    }
    // The chipset reads are finished before the lock is taken, so a state dump doesn't wait for
    // them. The tables are replaced as one set, so a dump can't mix old and new ones.
    std::lock_guard<std::mutex> g(tablesLock_);
    tables_ = std::move(t);
}

// ---- audio streams ----

void BTLinkManager::audioStreamingChanged(const void* device, bool on, int profile) {
    // The daemon core hands the stream's Device.
    Device* d = static_cast<Device*>(const_cast<void*>(device));
    // Only the pointer is captured, so the Device must still exist when the block runs.
    queue_.async([this, d, on, profile] { onAudioStreamingChanged(d, on, static_cast<uint32_t>(profile)); });
}

// Handles the start and the stop of a stream. The radio settings are made first, then the
// statistics record of the profile is opened or closed. A null device is accepted: the
// device-specific settings are skipped and the record gets handle 0.
void BTLinkManager::onAudioStreamingChanged(Device* device, bool on, uint32_t profile) {
    // These two fields hold the latest stream event only; onPowerSource() reads them to decide
    // whether the chipset must be told.
    streamActive_ = on;
    streamProfile_ = profile;
    updateDiversity(device, on, profile);
    if (device) setLinkQualityMode(device, on, profile);
    if (profile == kStreamA2dp) {
        if (on) {
            a2dp_ = std::make_unique<A2dpLinkStatistics>();
            a2dp_->device = device;
            // The handle lookup takes the A2DP profile's lock, so it is done before the stack lock
            // below rather than inside it.
            a2dp_->streamHandle = device ? host_->a2dpStreamHandle(device) : 0;
            {
                StackLockGuard lock;
                a2dp_->aclConnections = host_->aclConnectionCount();
                a2dp_->localSlave = device && !host_->isMaster(device->address());
            }
            // The double keeps the fraction of a second for the duration, while the record stores
            // whole seconds.
            a2dpStart_ = host_->now();
            a2dp_->startTime = static_cast<uint64_t>(a2dpStart_);
            // The rate the stream starts with counts as one use of the top rate, before any step.
            a2dp_->bitrate256 = 1;
            // Zero lets the first purge event of the stream take a sample at once.
            nextSampleUs_ = 0;
            // Must follow the assignment of streamHandle above, which it uses to look up the codec
            // and the rate.
            startAdaptiveBitrate();
        } else {
            endA2dpStatistics();
            adaptiveBitrate_ = false;
            // Drops the streak and the upgrade ban, so the next stream doesn't inherit them from
            // this one.
            bitrate_ = BitrateState{};
        }
    } else if (profile == kStreamHfp) {
        // Interlaced scanning is switched on for the length of an HFP stream and back to standard
        // when it stops.
        configureInterlacedScans(on);
        if (on) {
            hfp_ = std::make_unique<HfpLinkStatistics>();
            hfp_->device = device;
            hfp_->handle = device ? host_->hfpHandle(device) : 0;
            {
                StackLockGuard lock;
                hfp_->aclConnections = host_->aclConnectionCount();
                hfp_->localSlave = device && !host_->isMaster(device->address());
            }
            hfpStart_ = host_->now();
            hfp_->startTime = static_cast<uint64_t>(hfpStart_);
        } else {
            endHfpStatistics();
        }
    }
}

// A missing chipset takes the same error branch as a refused command. No response buffer is
// passed, so the length is 0.
void BTLinkManager::setDiversityMode(uint16_t handle, int mode) {
    Chipset* c = chipset();
    uint16_t length = 0;
    if (c && c->setAntennaPreference(handle, 1, static_cast<uint8_t>(mode), 0, 0, length, nullptr) == 0)
        platform::log::logDefault(linkLog(), "Diversity mode %d set on handle %d", mode, handle);
    else
        platform::log::logError(linkLog(), "Failed to set diversity mode %d on handle %d", mode, handle);
}

void BTLinkManager::setDiversityLogMode(uint16_t handle, int mode) {
    Chipset* c = chipset();
    uint8_t response[10];
    uint16_t length = sizeof response;
    if (c && c->setAntennaPreference(handle, 3, static_cast<uint8_t>(mode), 0, 0, length, response) == 0)
        platform::log::logDefault(linkLog(), "Diversity log mode %d set on handle %d", mode, handle);
    else
        platform::log::logError(linkLog(), "Failed to set diversity log mode %d on handle %d", mode, handle);
}

// Sets antenna diversity for a starting stream or takes it back for a stopping one. It needs a
// started stack and the master role; the debug override lifts the role condition. Handles are
// collected under the stack lock, and the chipset commands are sent after it is released.
void BTLinkManager::updateDiversity(Device* device, bool on, uint32_t profile) {
    if (!host_->supportsLinkDiversity() || !device) return;
    if (!stackStarted_) {
        platform::log::logDefault(linkLog(), "Stack is not ready, cannot update diversity settings");
        return;
    }
    const char* name = profile == kStreamHfp ? "HFP" : "A2DP";
    bool master = false;
    bool found = false;
    uint16_t handle = 0;
    {
        StackLockGuard lock;
        master = host_->isMaster(device->address());
        // Call audio runs over the synchronous link and A2DP over the ACL link, so the profile
        // decides which handle is looked up. A stop needs none, since it uses kNoLink.
        if (on && profile == kStreamHfp) found = host_->scoHandle(device->address(), handle);
        if (on && profile == kStreamA2dp) found = host_->aclHandle(device->address(), handle);
    }
    DebugSettings* s = settings();
    // This return applies to stops as well: in the slave role, no diversity command is sent in
    // either direction.
    if (!master && !s->isDiversitySlaveOverrideEnabled()) {
        platform::log::logDefault(linkLog(), "%s stream %s: Diversity inactive since role is slave", name,
                                  on ? "started" : "stopped");
        return;
    }
    if (on) {
        // Without a link of the expected kind there is no handle to set a mode on, so the chipset
        // is left alone.
        if (!found) return;
        platform::log::logDefault(linkLog(), "%s stream started: Enabling diversity", name);
        // Mode 3 is also what a stop sends. A start therefore goes through it first and then
        // selects the debug override or, without one, mode 5.
        setDiversityMode(handle, 3);
        setDiversityMode(handle, s->hasDiversityModeOverride() ? s->getDiversityModeOverride() : 5);
        if (s->hasDiversityLogModeOverride()) setDiversityLogMode(handle, s->getDiversityLogModeOverride());
    } else {
        platform::log::logDefault(linkLog(), "%s stream stopped: Disabling diversity", name);
        setDiversityMode(kNoLink, 3);
    }
}

// Turns the chipset's quality reports on or off for one device. A2DP needs only a chipset, while
// HFP also needs the host's support and other profiles are ignored. The device must not be null,
// which the caller checks.
void BTLinkManager::setLinkQualityMode(Device* device, bool on, uint32_t profile) {
    Chipset* c = chipset();
    if (!c) return;
    const bool a2dp = profile == kStreamA2dp;
    if (!a2dp && !(profile == kStreamHfp && host_->supportsHfpLinkQuality())) return;
    // {u16 enable, u8 diversity reporting, u16 interval A, u16 A limit, u16 interval B,
    //  u16 B limit, u8 mode}; HFP carries no intervals.
    uint8_t p[12] = {};
    const uint8_t diversity = host_->supportsLinkDiversity() ? 1 : 0;
    if (on) {
        platform::log::logDefault(linkLog(), a2dp ? "Enabling A2DP Link Quality Mode" : "Enabling HFP Link Quality Mode");
        // The flag keeps the manager from joining twice when a second stream starts while it is
        // already listening. Joining comes before the command below, so the first report finds a
        // listener.
        if (!listening_) c->addListener(this);
        listening_ = true;
        p[0] = 1;
        p[2] = diversity;
        if (a2dp) {
            const uint16_t interval = settings()->isAudioLoggingEnabled() ? 5 : 20;
            const uint16_t values[4] = {interval, 0xFFFF, interval, 0xFFFF};
            // Writes the four values low byte first into p[3] to p[10]. An interval of 20 becomes
            // 0x14, 0x00 at p[3] and p[4] and again at p[7] and p[8], with 0xFF in the limit bytes
            // between and after them.
            for (int i = 0; i < 4; ++i) {
                p[3 + 2 * i] = static_cast<uint8_t>(values[i]);
                p[4 + 2 * i] = static_cast<uint8_t>(values[i] >> 8);
            }
        }
        p[11] = 1;
    } else {
        platform::log::logDefault(linkLog(),
                                  a2dp ? "Disabling A2DP Link Quality Mode" : "Disabling HFP Link Quality Mode");
        if (listening_) c->removeListener(this);
        listening_ = false;
    }
    // Both directions use the same command. When reports are switched off, the payload is still
    // all zero.
    c->readLinkQualityStats(p, sizeof p, device->address());
}

void BTLinkManager::configureInterlacedScans(bool on) {
    if (!stackStarted_) {
        platform::log::logDefault(linkLog(), "Stack is not ready, cannot configure interlaced inquiry scans");
        return;
    }
    // Both start as true, so an error is logged only for a setter that reported one.
    bool inquiryOk = true, pageOk = true;
    {
        StackLockGuard lock;
        host_->setInterlacedScans(on, inquiryOk, pageOk);
    }
    if (!inquiryOk) platform::log::logError(linkLog(), "Failed to configure interlaced inquiry scan");
    if (!pageOk) platform::log::logError(linkLog(), "Failed to configure interlaced page scan");
}

// ---- the adaptive bitrate ----

void BTLinkManager::startAdaptiveBitrate() {
    // Needs the open A2DP record for its handle and falls back to 0 without one.
    const uint16_t handle = a2dp_ ? a2dp_->streamHandle : 0;
    if (host_->a2dpAacActive(handle) && !settings()->isAdaptiveEncoderBitrateDisabled()) adaptiveBitrate_ = true;
    if (!adaptiveBitrate_) return;
    const uint32_t configured = host_->a2dpBitrate(handle);
    // At 221 or below there is no step left worth taking for this logic, which works with 160, 222
    // and 256, so adaptation is turned off for the stream.
    if (configured <= 221) {
        adaptiveBitrate_ = false;
    } else if (configured == 222) {
        // A stream configured at 222 may drop to 160 and come back, but the ban keeps it from
        // stepping above its own rate.
        bitrate_.current = 222;
        bitrate_.upgradeAllowed = false;
    } else if (configured < 256) {
        // A rate in between, such as 240, is kept as it is. More than 39 percent retransmissions
        // takes it to 222, and a later step up restores the stream's own rate in
        // adjustEncoderBitrate().
        bitrate_.current = configured;
    } else {
        bitrate_.current = 256;
    }
}

// Takes the retransmission percentage r and returns the rate to step to, or 0 to stay. Steps down
// happen at once, while steps up need a run of good reports. From 256, r = 50 gives 222 and r = 75
// gives 160. It doesn't change s.current; adjustEncoderBitrate() does that.
uint32_t BTLinkManager::evaluateBitrate(BitrateState& s, uint32_t r) {
    if (r > 39 && s.current > 222) return r > 69 ? 160 : 222;
    uint32_t target = 0;
    if (s.current == 160) {
        // A report above 40 percent ends the run of good ones, so the count starts again from
        // zero.
        if (r > 40)
            s.streak = 0;
        else
            target = 222;
    } else if (s.current == 222) {
        // From 222 the drop needs more than 69 percent, but the way back from 160 needs 40 or
        // less. The gap between the two limits keeps the rate from swinging on small changes.
        if (r > 69) return 160;
        // At 222, a value from 11 to 69 holds the rate and clears the run. Only 10 percent or less
        // counts towards 256, and only when upgrades are allowed.
        if (r > 10 || !s.upgradeAllowed)
            s.streak = 0;
        else
            target = 256;
    }
    if (!target) return 0;
    // The 11th qualifying report in a row takes the step.
    if (++s.streak <= 10) return 0;
    s.streak = 0;
    return target;
}

// Records the step in the statistics and passes the rate on to the encoder. It runs on the queue,
// which also owns bitrate_ and a2dp_.
void BTLinkManager::adjustEncoderBitrate(uint16_t streamHandle, uint32_t target) {
    // Starts from the stream's own rate. The cases for 160 and 222 overwrite it, while the case
    // for 256 keeps it, so a stream configured at 240 goes back to 240.
    bitrate_.current = host_->a2dpBitrate(streamHandle);
    if (bitrate_.current == 0)
        platform::log::logError(linkLog(), "Invalid encoder bitrate for stream config %d for handle %d",
                                static_cast<int>(bitrate_.current), streamHandle);
    switch (target) {
        case 160:
            bitrate_.current = 160;
            if (a2dp_) ++a2dp_->bitrate160;
            break;
        case 222:
            bitrate_.current = 222;
            if (a2dp_) ++a2dp_->bitrate222;
            break;
        case 256:
            // The stream's own configured rate is its top.
            if (a2dp_) ++a2dp_->bitrate256;
            break;
        default:
            platform::log::logError(linkLog(), "Unknown encoder bitrate %d for handle %d", static_cast<int>(target),
                                    streamHandle);
            // An unknown target returns before the encoder is touched.
            return;
    }
    host_->applyEncoderBitrate(streamHandle, bitrate_.current);
}

// ---- reports ----

void BTLinkManager::linkQualityReport(const uint8_t* report) {
    // The caller's buffer must hold at least kSize bytes. They are copied here because the block
    // runs later, when the buffer may have been reused.
    if (!report) return;
    LinkQualityReport copy;
    std::memcpy(copy.bytes.data(), report, LinkQualityReport::kSize);
    queue_.async([this, copy] { onLinkQualityReport(copy); });
}

// Completes a report, adds it to the open sessions, lets it steer the bitrate and then logs it.
// Completion has to come first, since the sums and the log lines read the derived bytes.
void BTLinkManager::onLinkQualityReport(const LinkQualityReport& incoming) {
    // Reports leave this list only when they are logged. With logging disabled or no session open,
    // dropping the oldest keeps the list bounded.
    if (reports_.size() >= kMaxPendingReports) reports_.erase(reports_.begin());
    reports_.push_back(incoming);
    LinkQualityReport& r = reports_.back();
    r.complete();
    const bool diversity = host_->supportsLinkDiversity();
    if (a2dp_) addQuality(a2dp_->quality, r, diversity);
    if (hfp_) addQuality(hfp_->quality, r, diversity);
    DebugSettings* s = settings();
    const bool enhanced = !s->isEnhancedAudioLoggingDisabled();
    if (enhanced && diversity)
        for (const LinkQualityReport& p : reports_)
            platform::log::logDefault(
                linkLog(),
                "DiversityReport: Stat intervals in sec = %u, TxPacketAnt0 = %u, TxPacketAnt1 = %u, Antenna Switches "
                "= %u, Min GoodTxPkt b/w switches = %u, Max GoodTxPkt b/w switches = %u",
                p.bytes[kDiversityInterval], p.u16(kAnt0), p.u16(kAnt1), p.u16(kSwitches), p.u16(kMinGood),
                p.u16(kMaxGood));
    // A copy is needed because r refers into reports_, which logA2dpReports() clears before the
    // HFP part below reads its values.
    const LinkQualityReport newest = r;
    if (a2dp_) {
        const uint16_t tx = newest.u16(kA2dpTx), retx = newest.u16(kA2dpRetx);
        // Retransmissions are expected to be part of the transmissions. A report with more of them
        // than packets sent is kept out of the bitrate decision and the packet totals.
        if (tx >= retx) {
            if (adaptiveBitrate_) {
                // Whole percent, rounded down: 2 of 5 gives 40. Since retx can't exceed tx here,
                // the result is at most 100, and an idle interval counts as 0.
                const uint32_t percentage = tx == 0 ? 0 : retx * 100u / tx;
                if (uint32_t target = evaluateBitrate(bitrate_, percentage))
                    adjustEncoderBitrate(a2dp_->streamHandle, target);
            }
            a2dp_->firstPacketCounter += newest.u16(kA2dpShareCount);
            a2dp_->transmittedPackets += tx;
            if (enhanced) logA2dpReports();
        }
    }
    if (hfp_) {
        // The offsets and sums here match those in logHfpReports(), including the double weight of
        // the value at 74. A change to one must be made in the other, or the log and the submitted
        // totals drift apart. The lambda widens to 64 bits before anything is added.
        auto v = [&newest](size_t at) -> uint64_t { return newest.u16(at); };
        hfp_->cpuTransmission += v(34);
        hfp_->cpuRetransmission += v(58);
        hfp_->txSlots += v(46);
        hfp_->retransmissionSlots += v(70);
        hfp_->transmission += v(28) + v(40) + v(50);
        hfp_->retransmissionSent += v(64) + 2 * v(74);
        hfp_->reception += v(32) + v(36);
        hfp_->retransmissionReceived += v(56) + v(60);
        hfp_->epaTxSlots += v(44);
        hfp_->epaRetransmissionSlots += v(68);
        if (enhanced) logHfpReports();
    }
}

// Writes out the pending reports and empties the list, so that no report is logged twice.
void BTLinkManager::logA2dpReports() {
    for (const LinkQualityReport& r : reports_) {
        const uint16_t tx = r.u16(kA2dpTx), retx = r.u16(kA2dpRetx), crc = r.u16(kA2dpCrc), rx = r.u16(kA2dpRx);
        platform::log::logDefault(
            linkLog(),
            "A2DP LinkQualityReport: RSSI =%4d, TxPower =%2d, ReTx = %3.1f%% (%d/%d), CRC = %3.1f%% (%d/%d), 2MBPS "
            "=%3d, 50/75/90th Noise Floor = (%4d, %4d, %4d) for %2d channels",
            r.i8(kRssi), r.bytes[kTxPower], percent(retx, tx), retx, tx, percent(crc, rx), crc, rx, r.u16(kA2dp2Mbps),
            r.i8(kP50), r.i8(kP75), r.i8(kP90), r.bytes[kChannels]);
    }
    reports_.clear();
}

void BTLinkManager::logHfpReports() {
    for (const LinkQualityReport& r : reports_) {
        // Returns a double, so the sums below are made in floating point and go straight into
        // percent().
        auto v = [&r](size_t at) -> double { return r.u16(at); };
        platform::log::logDefault(
            linkLog(),
            "HFP LinkQualityReport: RSSI =%4d, TxPower =%2d, CPU [TX: %3.1f%%, ReTX: %3.1f%%] , TX [TX: %3.1f%%, ReTX: "
            "%3.1f%%], RX [TX: %3.1f%%, ReTX: %3.1f%%] ,ePA Packets = %3.1f%%, ePA CallTime = %3.1f%%, 50/75/90th "
            "Noise Floor = (%4d, %4d, %4d) for %d channels",
            r.i8(kRssi), r.bytes[kTxPower], percent(v(34), v(46)), percent(v(58), v(70)),
            percent(v(28) + v(40) + v(50), v(46)), percent(v(64) + 2 * v(74), v(70)), percent(v(32) + v(36), v(46)),
            percent(v(56) + v(60), v(70)), percent(v(44) + v(68), v(46) + v(70)), percent(v(44), v(46)), r.i8(kP50),
            r.i8(kP75), r.i8(kP90), r.bytes[kChannels]);
    }
    reports_.clear();
}

// Returns 0 when there is no chipset, device or link, or when the read fails, so a caller can't
// tell those cases from a reading of 0. The stack lock covers only the handle lookup and is
// released before the chipset is asked.
int8_t BTLinkManager::rawRssi(Device* device) {
    Chipset* c = chipset();
    if (!c || !device) return 0;
    uint16_t handle = 0;
    {
        StackLockGuard lock;
        if (!host_->aclHandle(device->address(), handle)) return 0;
    }
    int8_t rssi = 0;
    if (c->readRawRssi(handle, rssi) != 0) return 0;
    return rssi;
}

void BTLinkManager::a2dpLinkQualityReport(uint16_t retransmitted, uint16_t transmitted, uint16_t crcErrors,
                                          uint16_t received) {
    // Zero must be stopped here, because onA2dpCounters() divides by this count without testing
    // it.
    if (transmitted == 0) {
        platform::log::logError(linkLog(), "A2DP LinkQualityReport Error - totalTxPacketCount is %d", transmitted);
        return;
    }
    queue_.async([=, this] { onA2dpCounters(retransmitted, transmitted, crcErrors, received); });
}

void BTLinkManager::onA2dpCounters(uint16_t retransmitted, uint16_t transmitted, uint16_t crcErrors,
                                   uint16_t received) {
    if (!a2dp_) return;
    int8_t rssi = 0;
    // The chipset is asked for a signal reading only when audio logging is on; otherwise the line
    // shows 0.
    if (settings()->isAudioLoggingEnabled()) rssi = rawRssi(host_->a2dpDevice(a2dp_->streamHandle));
    platform::log::logDefault(linkLog(), "A2DP LinkQualityReport: RSSI = %d, ReTx = %3.1f%% (%d/%d), CRC = %3.1f%% (%d/%d)",
                              rssi, percent(retransmitted, transmitted), retransmitted, transmitted,
                              percent(crcErrors, received), crcErrors, received);
    // Integer division drops the fraction: 7 of 200 is stored as 3.
    a2dp_->retransmissionPercentages.push_back(retransmitted * 100u / transmitted);
}

void BTLinkManager::collectPurgedData(uint16_t streamHandle, uint64_t timestampUs) {
    queue_.async([=, this] { onPurgedData(streamHandle, timestampUs); });
}

// The handle argument isn't used; the one stored in the open session serves instead. Pending
// reports are written out first, even when no A2DP session is open.
void BTLinkManager::onPurgedData(uint16_t, uint64_t timestampUs) {
    logA2dpReports();
    if (!a2dp_) return;
    ++a2dp_->purgedDataEvents;
    // The event is counted above in any case, but samples are at least 60 seconds apart. After one
    // at 5,000,000 microseconds, the next is taken from 65,000,000 on.
    if (timestampUs < nextSampleUs_) return;
    nextSampleUs_ = timestampUs + 60000000ull;
    // Chips with ids 9 to 1999 aren't asked for a reading here and get 0 in the sample.
    const int8_t rssi = isChipIdAtLeast9() ? 0 : rawRssi(host_->a2dpDevice(a2dp_->streamHandle));
    a2dp_->samples.push_back({timestampUs, rssi});
    platform::log::logDebug(linkLog(), "Collecting purged data. Timestamp:%llu Role:%d TotalDeviceConnected:%d Rssi:%i",
                            static_cast<unsigned long long>(timestampUs / 1000), a2dp_->localSlave ? 1 : 0,
                            static_cast<int>(a2dp_->aclConnections), rssi);
}

// Called for a stream stop and again from stop(). The null test makes the second call do nothing,
// so a record is submitted once.
void BTLinkManager::endA2dpStatistics() {
    if (!a2dp_) return;
    const double end = host_->now();
    a2dp_->endTime = static_cast<uint64_t>(end);
    // A clock that was set back gives 0, where the conversion of a negative difference to unsigned
    // would be undefined.
    const uint32_t duration = end > a2dpStart_ ? static_cast<uint32_t>(end - a2dpStart_) : 0;
    // The closing sample differs from the others: it carries the duration in seconds in place of a
    // microsecond timestamp, and a fixed 1 in place of the signal reading. It must be added before
    // the record is submitted.
    a2dp_->samples.push_back({duration, 1});
    platform::log::logDebug(linkLog(), "A2DP streaming duration is: %u seconds", duration);
    host_->submit(*a2dp_);
    if (isChipIdAtLeast9()) {
        // For example, 300 of 1200 packets gives 25, which is logged as shares of 25 and 75. The
        // cap at 100 below protects the subtraction in powerLogA2dp().
        const uint32_t p = a2dp_->transmittedPackets == 0
                               ? 0
                               : static_cast<uint32_t>(static_cast<float>(a2dp_->firstPacketCounter) * 100.0f /
                                                       static_cast<float>(a2dp_->transmittedPackets));
        host_->powerLogA2dp(duration, std::min<uint32_t>(p, 100));
    }
    a2dp_.reset();
    Chipset* c = chipset();
    if (c && c->chipId() >= 2000 && c->chipId() <= 3999) c->getAnalyticsData();
}

// Fills in the end time and the duration before submitting, then clears the record so that a
// repeated call has no effect.
void BTLinkManager::endHfpStatistics() {
    if (!hfp_) return;
    const double end = host_->now();
    hfp_->endTime = static_cast<uint64_t>(end);
    hfp_->durationSeconds = end > hfpStart_ ? static_cast<uint32_t>(end - hfpStart_) : 0;
    host_->submit(*hfp_);
    if (host_->supportsHfpLinkQuality()) {
        // The share is in whole percent, 0 for an empty total and at most 100. 1 of 3 gives 33.
        auto share = [](uint64_t part, uint64_t whole) {
            return whole == 0 ? 0u : static_cast<uint32_t>(std::min<uint64_t>(part * 100 / whole, 100));
        };
        host_->powerLogHfp(hfp_->durationSeconds, share(hfp_->epaTxSlots, hfp_->txSlots),
                           share(hfp_->epaRetransmissionSlots, hfp_->retransmissionSlots));
    }
    hfp_.reset();
}

// ---- wireless charging ----

void BTLinkManager::powerSourceChanged(int type) {
    queue_.async([this, type] { onPowerSource(type); });
}

// Keeps the charging flag current and, during a stream, passes the change to the chipset. Before
// the stack has started, the event changes nothing.
void BTLinkManager::onPowerSource(int type) {
    if (!host_->supportsWirelessChargingPowerMode()) return;
    if (!stackStarted_) {
        platform::log::logDefault(linkLog(), "Stack is not ready, cannot update power source");
        return;
    }
    const bool streaming = streamActive_ && (streamProfile_ == kStreamHfp || streamProfile_ == kStreamA2dp);
    if (type == 2) {
        wirelessCharging_ = true;
    } else {
        // A change between two sources that are not wireless needs no command, so only the end of
        // wireless charging goes on from here.
        if (!wirelessCharging_) return;
        wirelessCharging_ = false;
    }
    // The flag is already stored by now, so isWirelessCharging() is right even when no stream
    // runs.
    if (!streaming) return;
    const std::array<uint8_t, 3> flags = host_->epaSettings(static_cast<int>(streamProfile_));
    if (Chipset* c = chipset()) c->setHighPowerClassic(type == 2 ? 5 : 0, flags[0], flags[1], flags[2]);
    platform::log::logDefault(linkLog(), type == 2 ? "Wireless charging started: PCAP limits bypassed"
                                                   : "Wireless charging stopped: PCAP limits enforced");
}

// ---- the state dump ----

std::vector<std::string> BTLinkManager::powerTargetLines(uint32_t chipId, const PowerTables& t) {
    // Builds the dump from the arguments alone. An unknown chip id or an empty table leaves just
    // this heading.
    std::vector<std::string> out{"statedump: ------------------- Bluetooth Link Manager -------------------"};
    if (chipId == 10 && !t.vendor.empty()) {
        // The highest entry the dump reads is T[61]; a shorter table is shown as it was read.
        if (t.vendor.size() < 62) {
            out.push_back(format("statedump: Vendor power table of %zu bytes, too short for the power targets: %s",
                                 t.vendor.size(), hex(t.vendor).c_str()));
            return out;
        }
        // Vendor table entries are in quarter dB, so a byte of 50 reads as 12.50.
        const Table T{t.vendor, 4.0};
        out.push_back(
            "statedump: ===================================== Bluetooth Tx Power Targets (CC0) "
            "====================================");
        out.push_back(
            "statedump: ----------Use Case-----------------Target ePA Tx Power,Ant0(Ant1)----------------Power "
            "Caps----------------");
        // The row number holds three switches: 4 and up is cell active, the next bit is WiFi5G and
        // odd rows are H. Row 6 is therefore cell active, WiFi5G active and B, and reads T[52] and
        // T[60].
        for (size_t u = 0; u < 8; ++u) {
            // Three limits apply to each antenna and the lowest is the target: 12.00, 10.00 and
            // 13.00 give 10.00. The limits themselves are printed in the brackets.
            const double a0[3] = {T[8], T[31], T[46 + u]};
            const double a1[3] = {T[10], T[33], T[54 + u]};
            out.push_back(format("statedump: %s/%s/%s          %.2f(%.2f) dBm          [%.2f(%.2f),%.2f(%.2f),%.2f(%.2f)]",
                                 u >= 4 ? "Cell Active" : "Cell Inactive",
                                 u % 4 >= 2 ? "WiFi5G Active" : "WiFi5G Inactive", u % 2 ? "H" : "B",
                                 std::min({a0[0], a0[1], a0[2]}), std::min({a1[0], a1[1], a1[2]}), a0[0], a1[0], a0[1],
                                 a1[1], a0[2], a1[2]));
        }
        out.push_back(
            "statedump: -----------------------------Link------------------Target iPA Tx Power,Ant0(Ant1)"
            "--------------------------");
        // Each target is the lower of two entries 23 bytes apart, and antenna 1 sits two bytes
        // after antenna 0. Here that is T[3] with T[26], and T[5] with T[28].
        out.push_back(format("statedump:                              BDR                         %.2f(%.2f) dBm",
                             std::min(T[3], T[26]), std::min(T[5], T[28])));
        out.push_back(format("statedump:                              EDR                         %.2f(%.2f) dBm",
                             std::min(T[7], T[30]), std::min(T[9], T[32])));
        out.push_back(format("statedump:                             LEAdv                        %.2f(%.2f) dBm",
                             std::min(T[11], T[34]), std::min(T[13], T[36])));
        out.push_back(
            "statedump: ================================== End of bluetooth power targets dump "
            "====================================");
    } else if (chipId >= 2000 && chipId <= 3999 && !t.ppr.empty() && !t.regulatory.empty() && !t.sar.empty()) {
        // The dump reads P[0..4], R[0..5] and S[0..1].
        if (t.ppr.size() < 5 || t.regulatory.size() < 6 || t.sar.size() < 2) {
            out.push_back(format("statedump: Power tables too short for the power targets: PPR %s, regulatory %s, SAR %s",
                                 hex(t.ppr).c_str(), hex(t.regulatory).c_str(), hex(t.sar).c_str()));
            return out;
        }
        // These three tables use half dB steps, so a byte of 25 reads as 12.50.
        const Table P{t.ppr, 2.0}, R{t.regulatory, 2.0}, S{t.sar, 2.0};
        out.push_back(
            "statedump: ========================= Bluetooth Tx Power Targets (CC0) "
            "====================================");
        out.push_back(
            "statedump: ------Use Case-------Target ePA Tx Power-------------------Power "
            "Caps--------------------------");
        // The two cellular rows share P[3] and R[5] and differ only in the SAR entry: S[0] for
        // off, S[1] for on.
        out.push_back(format("statedump:     Cellular Off          %.2f dBm                   [%.2f,%.2f,%.2f]",
                             std::min({S[0], R[5], P[3]}), P[3], R[5], S[0]));
        out.push_back(format("statedump:     Cellular On           %.2f dBm                   [%.2f,%.2f,%.2f]",
                             std::min({S[1], R[5], P[3]}), P[3], R[5], S[1]));
        out.push_back(
            "statedump: ----------------------------Packet------------------Target iPA Tx "
            "Power------------------------");
        out.push_back(format("statedump:                              BDR                         %.2f dBm",
                             std::min(R[0], P[0])));
        out.push_back(format("statedump:                              EDR                         %.2f dBm",
                             std::min(R[1], P[2])));
        // Both LE rows use P[4]; the regulatory entry tells them apart, R[2] for data and R[3] for
        // advertising.
        out.push_back(format("statedump:                             LEData                       %.2f dBm",
                             std::min(P[4], R[2])));
        out.push_back(format("statedump:                             LEAdv                        %.2f dBm",
                             std::min(R[3], P[4])));
        out.push_back(
            "statedump: ============================= End of bluetooth power targets dump "
            "=============================");
    }
    return out;
}

// Works on a copy of the tables, so the lock isn't held while the lines are formatted and logged.
void BTLinkManager::statedump() {
    Chipset* c = chipset();
    const PowerTables t = powerTables();
    // Without a chipset, 4000 stands in for the id. It lies outside both supported ranges, so only
    // the heading is written.
    for (const std::string& line : powerTargetLines(c ? c->chipId() : 4000, t))
        platform::log::logDefault(linkLog(), "%{public}s", line.c_str());
}

// Returns a copy made under the lock, which stays valid when readPowerTables() replaces the set.
BTLinkManager::PowerTables BTLinkManager::powerTables() const {
    std::lock_guard<std::mutex> g(tablesLock_);
    return tables_;
}

// Like the two accessors below, this reads the member directly and doesn't go through the queue.
// After drain(), the value reflects the work posted before it.
BTLinkManager::BitrateState BTLinkManager::bitrate() const {
    return bitrate_;
}

bool BTLinkManager::adaptiveBitrateActive() const {
    return adaptiveBitrate_;
}

size_t BTLinkManager::pendingReports() const {
    return reports_.size();
}

// ---- wiring ----

void installLinkManagerComponent() {
    // The hooks capture nothing and look the manager up when they are called, so installing them
    // doesn't create it. A2DPProfile, by contrast, is fetched right away for its purge handler.
    setManagerHooks(ManagerSlot::LinkManager,
                    {[] { BTLinkManager::instance()->init(); }, [] { BTLinkManager::instance()->shutdown(); }});
    setStatedumpFunction(StatedumpSlot::LinkManager, [] { BTLinkManager::instance()->statedump(); });
    setWirelessChargingQuery([] { return BTLinkManager::instance()->isWirelessCharging(); });
    A2DPProfile::instance()->mediaTiming().setPurgedDataHandler(
        [](uint16_t handle, uint64_t timestampUs) { BTLinkManager::instance()->collectPurgedData(handle, timestampUs); });
}
