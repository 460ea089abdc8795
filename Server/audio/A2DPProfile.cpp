/*
 * Runs the connection side of the A2DP source profile over AVDTP. Signalling callbacks from the
 * stack copy what their handler needs and post a task to the media queue, where the handler runs
 * on the single A2DPProfile. The connection handlers take lock_, then the stack lock around stack
 * calls, and keep streamConfigs_, the device count and the set of addresses this side called.
 * ConnectCfm creates the stream record and leads to endpoint discovery, at once for outgoing links
 * and after a delay for incoming ones. disconnectDevice requests the teardown; disconnectCB clears
 * the records when the link has gone.
 */
#include "Server/audio/A2DPProfile.h"
#include "Server/audio/A2DPProfileInternal.h"

#include <cstring>
#include <mutex>

#include "Server/core/SystemInfo.h"
#include "Server/core/WorkQueue.h"
#include "Server/managers/DeviceAddress.h"
#include "Server/managers/SdpDataElement.h"
#include "Server/managers/SdpManager.h"
#include "Server/managers/StackManager.h"
#include "Server/platform/DebugSettings.h"
#include "Server/platform/LogCategories.h"
#include "platform/ktrace/Trace.h"
#include "stack/classic/devmgr.h"
#include "stack/profiles/sdp_dataelem.h"

namespace {

using namespace a2dpprofile;

bool sameAddress(const BD_ADDR& a, const BD_ADDR& b) {
    return std::memcmp(a.addr, b.addr, sizeof a.addr) == 0;
}

constexpr OI_DATAELEM kAudioSinkUuid = OI_ELEMENT_UUID16(0x110B);
constexpr uint16_t kProtocolDescriptorList = 0x0004;
constexpr uint32_t kAvdtpProtocolUuid = 0x0019;
// Result of connect and getAvdtpVersion when the sink's protocol descriptors cannot be found.
constexpr int kNoAudioSink = 305;
// Media trace point of the stack's media path.
constexpr uint32_t kMediaTraceCode = 0x2B834050;

// The stack's capability lists, copied with their payloads: nothing of the stack's memory is
// used after its callback returns.
struct CapsCopy {
    std::vector<OI_AVDTP_CAPABILITY> caps;
    // data[i] holds the bytes that caps[i].data points to, so the pointers are good for as long as
    // this object lives.
    std::vector<std::vector<OI_BYTE>> data;
    CapsCopy(const OI_AVDTP_CAPABILITY* in, OI_UINT8 count) {
        // A null list gives an empty copy, whatever the count says.
        if (!in) return;
        caps.assign(in, in + count);
        data.resize(count);
        for (OI_UINT8 i = 0; i < count; ++i) {
            // A capability with a null pointer or a zero length ends up with both, so a reader can
            // test either one.
            if (caps[i].data && caps[i].length) {
                data[i].assign(caps[i].data, caps[i].data + caps[i].length);
                caps[i].data = data[i].data();
            } else {
                caps[i].data = nullptr;
                caps[i].length = 0;
            }
        }
    }
    // A member-wise copy would leave the new caps pointing into the old object's buffers.
    CapsCopy(const CapsCopy&) = delete;
    CapsCopy& operator=(const CapsCopy&) = delete;
};

// A null array gives an empty list, whatever the count says.
std::vector<uint16_t> copyHandles(const OI_AVDTP_STREAM_HANDLE* h, OI_UINT8 count) {
    return h ? std::vector<uint16_t>(h, h + count) : std::vector<uint16_t>();
}

// One callback's work for the media queue; the captured copies go with the task.
class CallbackTask : public Task {
  public:
    explicit CallbackTask(std::function<void(A2DPProfile*)> work) : work_(std::move(work)) {}
    // The profile is fetched when the task runs, not when the callback posts it.
    void run() override { work_(A2DPProfile::instance()); }

  private:
    std::function<void(A2DPProfile*)> work_;
};

class DelayedWork : public DelayedTask {
  public:
    DelayedWork(uint64_t delayMs, std::function<void()> work)
        : DelayedTask(delayMs), work_(std::move(work)) {}
    void run() override { work_(); }

  private:
    std::function<void()> work_;
};

// The caller only posts and returns. It never waits for lock_, which a handler may hold while it
// waits for the stack lock.
void toMedia(std::function<void(A2DPProfile*)> work) {
    mediaQueue().post(new CallbackTask(std::move(work)));
}

// ---- the callback table: copy, post, return ----------------------------------------------

void cbConnectInd(const BD_ADDR* addr) {
    // A null address turns into a zeroed one here and in the callbacks below, so handlers take a
    // plain reference and need no null check.
    const BD_ADDR a = addr ? *addr : BD_ADDR{};
    toMedia([a](A2DPProfile* p) { p->ConnectInd(a); });
}
void cbConnectCfm(const BD_ADDR* addr, OI_STATUS status) {
    const BD_ADDR a = addr ? *addr : BD_ADDR{};
    toMedia([a, status](A2DPProfile* p) { p->ConnectCfm(a, status); });
}
void cbDisconnectInd(const BD_ADDR* addr, OI_STATUS reason) {
    const BD_ADDR a = addr ? *addr : BD_ADDR{};
    toMedia([a, reason](A2DPProfile* p) { p->disconnectCB(a, reason); });
}
void cbDiscoverCfm(OI_UINT8, const BD_ADDR* addr, const OI_AVDTP_SEP_INFO* seps, OI_UINT8 count,
                   OI_UINT8 error) {
    const BD_ADDR a = addr ? *addr : BD_ADDR{};
    std::vector<OI_AVDTP_SEP_INFO> copy =
        seps ? std::vector<OI_AVDTP_SEP_INFO>(seps, seps + count) : std::vector<OI_AVDTP_SEP_INFO>();
    // The vector moves into the closure, so the list is copied from the stack's memory just once.
    toMedia([a, copy = std::move(copy), error](A2DPProfile* p) { p->DiscoverCfm(a, copy, error); });
}
void capsCfm(const BD_ADDR* addr, OI_UINT8 seid, const OI_AVDTP_CAPABILITY* caps, OI_UINT8 count,
             OI_UINT8 result, bool all) {
    const BD_ADDR a = addr ? *addr : BD_ADDR{};
    // Shared because std::function requires a copyable closure and CapsCopy cannot be copied. The
    // closure's reference keeps the payloads alive while the handler reads caps.
    auto copy = std::make_shared<CapsCopy>(caps, count);
    toMedia([a, seid, copy, result, all](A2DPProfile* p) {
        p->GetCapabilitiesCfm(a, seid, copy->caps, result, all);
    });
}
void cbGetCapsCfm(OI_UINT8, const BD_ADDR* addr, OI_UINT8 seid, const OI_AVDTP_CAPABILITY* caps,
                  OI_UINT8 count, OI_UINT8 result) {
    capsCfm(addr, seid, caps, count, result, false);
}
void cbGetAllCapsCfm(OI_UINT8, const BD_ADDR* addr, OI_UINT8 seid, const OI_AVDTP_CAPABILITY* caps,
                     OI_UINT8 count, OI_UINT8 result) {
    capsCfm(addr, seid, caps, count, result, true);
}
void cbSetConfigInd(OI_UINT8 label, const BD_ADDR* addr, OI_UINT8 localSeid, OI_UINT8 remoteSeid,
                    OI_AVDTP_STREAM_HANDLE handle, const OI_AVDTP_CAPABILITY* caps, OI_UINT8 count) {
    const BD_ADDR a = addr ? *addr : BD_ADDR{};
    auto copy = std::make_shared<CapsCopy>(caps, count);
    // The captures are by value, including the shared pointer, so nothing refers to this frame
    // once the callback has returned.
    toMedia([=](A2DPProfile* p) { p->SetConfigInd(label, a, localSeid, remoteSeid, handle, copy->caps); });
}
void cbSetConfigCfm(OI_UINT8, OI_AVDTP_STREAM_HANDLE handle, OI_UINT8, OI_UINT8 error) {
    toMedia([=](A2DPProfile* p) { p->SetConfigCfm(handle, error); });
}
void cbGetConfigCfm(OI_UINT8, OI_AVDTP_STREAM_HANDLE handle, const OI_AVDTP_CAPABILITY*, OI_UINT8,
                    OI_UINT8 result) {
    toMedia([=](A2DPProfile* p) { p->GetConfigCfm(handle, result); });
}
void cbOpenCfm(OI_UINT8, OI_AVDTP_STREAM_HANDLE handle, OI_UINT16 mtu, OI_UINT8 result) {
    toMedia([=](A2DPProfile* p) { p->OpenCfm(handle, mtu, result); });
}
void cbOpenInd(OI_UINT8 label, OI_AVDTP_STREAM_HANDLE handle) {
    toMedia([=](A2DPProfile* p) { p->OpenInd(label, handle); });
}
void cbCloseInd(OI_UINT8 label, OI_AVDTP_STREAM_HANDLE handle) {
    toMedia([=](A2DPProfile* p) { p->CloseInd(label, handle); });
}
void cbCloseCfm(OI_UINT8, OI_AVDTP_STREAM_HANDLE handle, OI_UINT8) {
    toMedia([=](A2DPProfile* p) { p->CloseCfm(handle); });
}
void cbStartInd(OI_UINT8 label, const OI_AVDTP_STREAM_HANDLE* h, OI_UINT8 count) {
    // One indication can name several streams, so the whole handle list travels to the handler in
    // a single task under one label.
    toMedia([label, copy = copyHandles(h, count)](A2DPProfile* p) { p->StartInd(label, copy); });
}
void cbStartCfm(OI_UINT8, const OI_AVDTP_STREAM_HANDLE* h, OI_UINT8 count, OI_AVDTP_STREAM_HANDLE,
                OI_UINT8 result) {
    toMedia([result, copy = copyHandles(h, count)](A2DPProfile* p) { p->StartCfm(copy, result); });
}
void cbSuspendInd(OI_UINT8 label, const OI_AVDTP_STREAM_HANDLE* h, OI_UINT8 count) {
    toMedia([label, copy = copyHandles(h, count)](A2DPProfile* p) { p->SuspendInd(label, copy); });
}
void cbSuspendCfm(OI_UINT8, const OI_AVDTP_STREAM_HANDLE* h, OI_UINT8 count, OI_AVDTP_STREAM_HANDLE,
                  OI_UINT8 result) {
    toMedia([result, copy = copyHandles(h, count)](A2DPProfile* p) { p->SuspendCfm(copy, result); });
}
void cbReconfigureInd(OI_UINT8 label, OI_AVDTP_STREAM_HANDLE handle, const OI_AVDTP_CAPABILITY*, OI_UINT8) {
    toMedia([=](A2DPProfile* p) { p->ReconfigureInd(label, handle); });
}
void cbReconfigureCfm(OI_UINT8, OI_AVDTP_STREAM_HANDLE handle, OI_UINT8, OI_UINT8) {
    toMedia([=](A2DPProfile* p) { p->ReconfigureCfm(handle); });
}
void cbSecurityInd(OI_UINT8 label, OI_AVDTP_STREAM_HANDLE handle, const OI_BYTE* data, OI_UINT16 length) {
    std::vector<OI_BYTE> copy = data ? std::vector<OI_BYTE>(data, data + length) : std::vector<OI_BYTE>();
    toMedia([label, handle, copy = std::move(copy)](A2DPProfile* p) {
        p->SecurityControlInd(label, handle, copy);
    });
}
void cbSecurityCfm(OI_UINT8, OI_AVDTP_STREAM_HANDLE handle, const OI_BYTE*, OI_UINT16, OI_UINT8) {
    toMedia([=](A2DPProfile* p) { p->SecurityControlCfm(handle); });
}
void cbAbortInd(OI_UINT8 label, OI_AVDTP_STREAM_HANDLE handle) {
    toMedia([=](A2DPProfile* p) { p->AbortInd(label, handle); });
}
void cbAbortCfm(OI_UINT8, OI_AVDTP_STREAM_HANDLE handle, OI_UINT8) {
    toMedia([=](A2DPProfile* p) { p->AbortCfm(handle); });
}
// A source receives no media: nothing to do.
void cbMediaDataInd(OI_AVDTP_STREAM_HANDLE, OI_UINT16, OI_UINT32, const OI_BYTE*, OI_UINT16, OI_UINT8,
                    OI_UINT8, OI_BOOL) {}
void cbMediaTrace(void) {
    // Emitted directly in the callback, without a trip through the queue, so the trace marks the
    // moment the stack called.
    platform::ktrace::emit(kMediaTraceCode);
}
void cbDelayReportInd(OI_AVDTP_STREAM_HANDLE handle, OI_UINT8 label, OI_UINT16 delay) {
    toMedia([=](A2DPProfile* p) { p->DelayReportInd(handle, label, delay); });
}
void cbMediaFlushInd(const BD_ADDR* addr, OI_HCI_CONNECTION*) {
    // Only the address crosses to the queue; the connection pointer is not kept beyond the
    // callback.
    const BD_ADDR a = addr ? *addr : BD_ADDR{};
    toMedia([a](A2DPProfile* p) { p->MediaFlushInd(a); });
}

// The entries are matched to the struct's fields by position. Several share a signature, such as
// cbGetCapsCfm and cbGetAllCapsCfm, or cbOpenInd, cbCloseInd and cbAbortInd, so swapping two of
// those would still compile and send events to the wrong handler.
const OI_AVDTP_CALLBACKS kCallbacks = {
    cbConnectInd,    cbConnectCfm,     cbDisconnectInd, cbDiscoverCfm, cbGetCapsCfm,     cbSetConfigInd,
    cbSetConfigCfm,  cbGetConfigCfm,   cbOpenCfm,       cbOpenInd,     cbCloseInd,       cbCloseCfm,
    cbStartInd,      cbStartCfm,       cbSuspendInd,    cbSuspendCfm,  cbReconfigureInd, cbReconfigureCfm,
    cbSecurityInd,   cbSecurityCfm,    cbAbortInd,      cbAbortCfm,    cbMediaDataInd,   cbMediaTrace,
    cbGetAllCapsCfm, cbDelayReportInd, cbMediaFlushInd,
};

// Signalling and media channels share these values and differ only in the flush timeout:
// signalling passes 0xFFFF so that its packets are never flushed, while media uses a finite or
// user-set time.
OI_L2CAP_CONNECT_PARAMS channelParams(uint16_t flushTimeout) {
    OI_L2CAP_CONNECT_PARAMS p{};
    p.inMtu = 1024;
    p.flushTimeout = flushTimeout;
    p.linkTimeout = 5000;
    p.maxPackets = 20;
    p.priority = 9;
    return p;
}

}  // namespace

// Created on first use, exactly once even with several threads, and never deleted, so queued tasks
// can fetch it at any time.
A2DPProfile* A2DPProfile::instance() {
    static std::once_flag once;
    static A2DPProfile* profile = nullptr;
    std::call_once(once, [] { profile = new A2DPProfile(); });
    return profile;
}

A2DPProfile::A2DPProfile() : Profile(kProfileA2dpSource), mediaParams_(channelParams(kMediaFlushTimeoutMs)) {
    SystemInfo* info = SystemInfo::instance();
    // Stays false when there is no SystemInfo to ask.
    multiStreamStart_ = info && info->isServiceSupported(0x4000) != 0;
}

// A stream waiting for its suspend confirmation still counts as active; a pending or disconnecting
// one does not.
bool A2DPProfile::isActiveState(uint32_t state) {
    return state == kA2DPStreamOpen || state == kA2DPStreamStreaming || state == kA2DPStreamWait4SuspendCfm;
}

// Keeps each address at most once: setting it twice adds nothing, and clearing an absent one does
// nothing. The list has its own mutex because connect must not take lock_.
void A2DPProfile::setInitiated(const BD_ADDR& address, bool on) {
    std::lock_guard<std::mutex> g(initiatedLock_);
    for (auto it = initiated_.begin(); it != initiated_.end(); ++it)
        if (sameAddress(*it, address)) {
            if (!on) initiated_.erase(it);
            return;
        }
    if (on) initiated_.push_back(address);
}

bool A2DPProfile::initiated(const BD_ADDR& address) const {
    std::lock_guard<std::mutex> g(initiatedLock_);
    for (const BD_ADDR& a : initiated_)
        if (sameAddress(a, address)) return true;
    return false;
}

bool A2DPProfile::initiatedConnection(const BD_ADDR& address) {
    return initiated(address);
}

void A2DPProfile::postDelayed(uint64_t delayMs, std::function<void()> work) {
    // The number is captured now and compared when the delay is over. Work posted under
    // registration 1 is dropped if the profile has since been deregistered (2) or registered again
    // (3), as it belongs to a session that has ended.
    const uint64_t registration = registration_;
    mediaQueue().post(new DelayedWork(delayMs, [this, registration, work = std::move(work)] {
        // The work runs with lock_ held; discover takes it a second time, which the recursive
        // mutex allows.
        MutexGuard g(lock_);
        if (registration == registration_) work();
    }));
}

uint32_t A2DPProfile::streamState(const BD_ADDR& address) {
    MutexGuard g(lock_);
    // An address without a record reads as idle, so callers need not check for one first.
    return streamConfigs_.find(address) ? streamConfigs_.getState(address) : kA2DPStreamIdle;
}

uint16_t A2DPProfile::streamHandle(const BD_ADDR& address) {
    MutexGuard g(lock_);
    // 0 stands for no stream, both for an unknown address and for a record that has not been given
    // a handle yet.
    return streamConfigs_.find(address) ? streamConfigs_.getHandle(address) : 0;
}

int A2DPProfile::connectedDeviceCount() {
    MutexGuard g(lock_);
    return connectedDeviceCount_;
}

A2DPAudioDeviceInterface* A2DPProfile::audioDevice(uint16_t handle) {
    MutexGuard g(lock_);
    // Null comes back at whichever step fails: no stream, no audio context, or no device for this
    // handle.
    if (!streamConfigs_.find(handle)) return nullptr;
    A2DPAudioContext* context = streamConfigs_.getAudioContext(handle);
    return context ? context->deviceForHandle(handle) : nullptr;
}

// ---- life of the profile ---------------------------------------------------------------------

int A2DPProfile::initialize() {
    // The listener stays registered until cleanup removes it. Without a DeviceManager the step is
    // skipped and the result is still 0.
    if (DeviceManager* m = DeviceManager::instance()) m->addDeviceListener(this);
    return 0;
}

int A2DPProfile::cleanup() {
    if (DeviceManager* m = DeviceManager::instance()) m->removeDeviceListener(this);
    return 0;
}

// Called by Profile::start with the stack lock held.
int A2DPProfile::registerProfile() {
    MutexGuard g(lock_);
    // Outdates delayed work still queued from an earlier registration.
    ++registration_;
    int32_t flush = 0;
    DebugSettings* settings = DebugSettings::instance();
    // The setting is read before OI_AVDTP_Register because the media parameters are handed over
    // there. 1279 is accepted; 1280 is logged and leaves the timeout as it was.
    if (settings && settings->getInt("A2DP", "mediaFlushTimeoutMs", flush)) {
        // L2CAP takes 1..1279 ms, 0 (none asked) or 0xFFFF (never flushed).
        if ((flush >= 0 && flush <= 1279) || flush == 0xFFFF) {
            platform::log::logDefault(a2dpLog(), "Setting user defined media flush timeout to %d ms", flush);
            mediaParams_.flushTimeout = static_cast<uint16_t>(flush);
        } else {
            platform::log::logError(
                a2dpLog(), "Ignoring user defined media flush timeout %d ms: L2CAP takes 0 to 1279 or 65535",
                flush);
        }
    }
    // Static, like the callback table, so the pointer given to the stack stays valid after this
    // method returns; mediaParams_ lives as long as the profile.
    static const OI_L2CAP_CONNECT_PARAMS kSignalling = channelParams(0xFFFF);
    OI_STATUS s = OI_AVDTP_Register(&kCallbacks, 0, &kSignalling, &mediaParams_);
    if (s != OI_OK) {
        platform::log::logError(a2dpLog(),
                                "A2DP callback registration failed with result %{bluetooth:OI_STATUS}u", s);
        return 1;
    }
    // Endpoints are registered only once AVDTP has accepted the callbacks; deregisterProfile
    // undoes the two in reverse order.
    streamConfigs_.registerLocalEndpoints();
    return 0;
}

int A2DPProfile::deregisterProfile() {
    MutexGuard g(lock_);
    // Changes the number first, so a discovery still waiting out its delay does nothing when it
    // fires.
    ++registration_;
    streamConfigs_.deregisterLocalEndpoints();
    OI_STATUS s = OI_AVDTP_Deregister();
    if (s != OI_OK) {
        platform::log::logError(a2dpLog(),
                                "A2DP callback deregistration failed with result %{bluetooth:OI_STATUS}u", s);
        return 1;
    }
    return 0;
}

// Called by Profile::connectDevice with the stack lock held; never takes the profile's lock,
// which a handler may hold while it waits for the stack lock.
int A2DPProfile::connect(Device* device) {
    // Marked before the request goes out, because ConnectCfm runs on the media queue and may look
    // for the mark before this method returns.
    setInitiated(device->address(), true);
    if (!device->hasSdpAttribute(kAudioSinkUuid, kProtocolDescriptorList)) {
        platform::log::logError(a2dpLog(), "Audio sink service not supported by device %{private}s",
                                describe(device).c_str());
        return kNoAudioSink;
    }
    OI_STATUS s = OI_AVDTP_Connect(&device->address());
    if (s != OI_OK) {
        platform::log::logError(a2dpLog(), "Failed to connect - result was %{bluetooth:OI_STATUS}u", s);
        return 1;
    }
    return 0;
}

int A2DPProfile::disconnect(Device* device) {
    // The address is copied and the device looked up again on the queue. The 0 returned means only
    // that the work was posted; later failures are just logged.
    const BD_ADDR a = device->address();
    toMedia([a](A2DPProfile* p) { p->disconnectDevice(a); });
    return 0;
}

// Returns 0 whenever the attribute is present. If it holds no AVDTP pair, version keeps the
// caller's value, which is 0 from ConnectCfm.
int A2DPProfile::getAvdtpVersion(Device* device, uint16_t& version) {
    std::vector<OI_DATAELEM> elements;
    // The attribute comes back as deep copies, which are ours to free.
    struct Release {
        std::vector<OI_DATAELEM>& v;
        ~Release() {
            for (OI_DATAELEM& e : v) freeSdpDataElement(&e);
        }
    } release{elements};
    // The release guard is already in place, so elements are freed on this early return too.
    if (!device || !device->getSdpAttribute(kAudioSinkUuid, kProtocolDescriptorList, elements) ||
        elements.empty()) {
        platform::log::logError(a2dpLog(), "Failed to find AVDTP version");
        return kNoAudioSink;
    }
    // Every sequence of an even number of members is read as (protocol, parameter) pairs.
    std::function<void(const OI_DATAELEM&)> walk = [&](const OI_DATAELEM& e) {
        // Single values end the recursion. The walk is a std::function because a lambda cannot
        // call itself by its own name.
        if (e.type != OI_DATAELEM_SEQ || !e.value.list) return;
        const unsigned n = e.size;
        // Take ((L2CAP, 0x0019), (AVDTP, 0x0103)). The outer pair holds sequences, so nothing
        // matches. In the first inner pair the UUID is L2CAP's, and its 0x0019 is an integer
        // parameter, not a UUID. The second inner pair sets version to 0x0103, that is 1.3. If
        // several pairs match, the last one visited wins.
        if (n != 0 && n % 2 == 0)
            for (unsigned i = 0; i + 1 < n; i += 2)
                if (e.value.list[i].type == OI_DATAELEM_UUID && e.value.list[i].size <= 4 &&
                    e.value.list[i].value.uint == kAvdtpProtocolUuid &&
                    e.value.list[i + 1].type == OI_DATAELEM_UINT)
                    version = static_cast<uint16_t>(e.value.list[i + 1].value.uint);
        for (unsigned i = 0; i < n; ++i) walk(e.value.list[i]);
    };
    for (const OI_DATAELEM& e : elements) walk(e);
    return 0;
}

// ---- signalling channel ----------------------------------------------------------------------

void A2DPProfile::ConnectInd(const BD_ADDR& address) {
    MutexGuard g(lock_);
    Device* device = lookUp(address);
    if (device && !device->hasSdpRecords()) {
        platform::log::logDefault(
            a2dpLog(), "Delaying incoming connection attempt for device %{private}s as SDP is missing",
            describe(device).c_str());
        // The peer gets no answer yet; sdpQueryComplete gives it when the query ends. Without an
        // SdpManager the code falls through and answers at once, so the attempt is not left
        // hanging.
        if (SdpManager* sdp = SdpManager::instance()) {
            sdp->runSdpOnDevice(device, this, true);
            return;
        }
    }
    StackLockGuard stack;
    // An unknown device is refused without asking acceptIncomingConnection.
    const bool accept = device && acceptIncomingConnection(device);
    platform::log::logDefault(a2dpLog(), "%s incoming connection attempt from device %{private}s",
                              accept ? "Accepting" : "Rejecting", describe(device).c_str());
    OI_STATUS s = OI_AVDTP_ConnectResponse(&address, accept ? TRUE : FALSE);
    if (s != OI_OK) {
        platform::log::logError(
            a2dpLog(), "Failed to accept connection attempt - result was %{bluetooth:OI_STATUS}u", s);
    } else if (accept) {
        setDeviceConnecting(device, true);
        // Clears a mark left by an earlier outgoing attempt, so ConnectCfm treats this link as
        // incoming and delays discovery.
        setInitiated(address, false);
    }
}

// The query's result is ignored: the waiting connection is answered whether or not records were
// found.
void A2DPProfile::sdpQueryComplete(Device* device, int) {
    acceptPendingConnection(device);
}

void A2DPProfile::acceptPendingConnection(Device* device) {
    if (!device) return;
    MutexGuard g(lock_);
    StackLockGuard stack;
    // The decision is made now, not when the attempt arrived, so it reflects the device's state
    // after the query.
    const bool accept = acceptIncomingConnection(device);
    OI_STATUS s = OI_AVDTP_ConnectResponse(&device->address(), accept ? TRUE : FALSE);
    if (s != OI_OK) {
        platform::log::logError(
            a2dpLog(), "Failed to accept connection attempt - result was %{bluetooth:OI_STATUS}u", s);
    } else if (accept) {
        setDeviceConnecting(device, true);
        setInitiated(device->address(), false);
    }
}

// Handles the end of outgoing and accepted incoming attempts alike. An address that matches no
// device is dropped before anything is counted or recorded.
void A2DPProfile::ConnectCfm(const BD_ADDR& address, OI_STATUS status) {
    MutexGuard g(lock_);
    Device* device = lookUp(address);
    if (!device) return;
    if (status != OI_OK) {
        platform::log::logError(
            a2dpLog(), "Connection to device %{private}s failed - result was %{bluetooth:OI_STATUS}u",
            describe(device).c_str(), status);
        // The attempt is over, so a later incoming link from this device must not pass for an
        // outgoing one.
        setInitiated(address, false);
        StackLockGuard stack;
        setDeviceConnected(device, StackManager::resultFromStatus(status, 20000));
        return;
    }
    // Only successful connections are counted; disconnectCB takes the count down again.
    ++connectedDeviceCount_;
    {
        StackLockGuard stack;
        setDeviceConnected(device, 0);
    }
    setAclPacketTypes(address);
    // The record must exist before its state and version can be set. Connecting is the state that
    // discover checks for when its delay ends.
    streamConfigs_.create(address, device);
    streamConfigs_.setState(address, kA2DPStreamConnecting);
    uint16_t version = 0;
    // If the descriptors are missing, the record keeps its initial version and the connection goes
    // on.
    if (getAvdtpVersion(device, version) == 0) streamConfigs_.setAvdtpVersion(address, version);
    // This side made the call, so it looks for endpoints at once. For an incoming link the peer
    // first gets time to configure the stream itself.
    if (initiated(address)) {
        platform::log::logDefault(a2dpLog(),
                                  "Attempting to initiate discover stream endpoints for device %{private}s",
                                  describe(device).c_str());
        OI_STATUS s;
        {
            StackLockGuard stack;
            s = OI_AVDTP_Discover(&address, nullptr);
        }
        if (s != OI_OK) {
            platform::log::logError(
                a2dpLog(), "Failed to discover stream endpoints with result %{bluetooth:OI_STATUS}u", s);
            // Only the mark goes; the signalling channel and the stream record stay up.
            setInitiated(address, false);
        }
        return;
    }
    platform::log::logDefault(
        a2dpLog(),
        "Delaying A2DP endpoint discovery %d seconds for incoming device %{private}s before "
        "initiating discover stream endpoints",
        2, describe(device).c_str());
    // The closure carries only the address, and discover checks the record anew, since the link
    // may have gone or moved on in the meantime.
    postDelayed(kDiscoverDelayMs, [address] { A2DPProfile::instance()->discover(address); });
}

// If the link dropped during the delay there is no record left, and nothing is sent.
void A2DPProfile::discover(const BD_ADDR& address) {
    MutexGuard g(lock_);
    // A sink that configured the stream itself in the meantime is left alone.
    if (!streamConfigs_.find(address) || streamConfigs_.getState(address) != kA2DPStreamConnecting) return;
    OI_STATUS s;
    {
        StackLockGuard stack;
        s = OI_AVDTP_Discover(&address, nullptr);
    }
    if (s != OI_OK)
        platform::log::logError(a2dpLog(),
                                "Failed to discover stream endpoints with result %{bluetooth:OI_STATUS}u", s);
}

// Asks the stack to close the media channel and then the signalling channel. The stream record and
// the device count stay until disconnectCB reports that the link is down.
void A2DPProfile::disconnectDevice(const BD_ADDR& address) {
    MutexGuard g(lock_);
    Device* device = lookUp(address);
    if (!device) {
        platform::log::logError(a2dpLog(), "Attempting to disconnect from invalid device");
        return;
    }
    const uint16_t handle = streamConfigs_.find(address) ? streamConfigs_.getHandle(address) : 0;
    if (handle == 0) {
        // Without a stream there is nothing to close, but the signalling channel still goes.
        platform::log::logError(a2dpLog(), "Attempting to disconnect from invalid stream handle %d", handle);
    } else {
        // Saved first, because the next line overwrites the state and the choice to stop streaming
        // below depends on the old one.
        const uint32_t was = streamConfigs_.getState(handle);
        streamConfigs_.setState(handle, kA2DPStreamDisconnect);
        platform::log::logDefault(a2dpLog(), "Closing media channel for handle %d", handle);
        OI_STATUS s;
        {
            StackLockGuard stack;
            // A failed close is only logged; the signalling channel is still disconnected below.
            s = OI_AVDTP_Close(handle, nullptr);
        }
        if (s != OI_OK)
            platform::log::logError(a2dpLog(),
                                    "Failed to close the streaming channel from device %{private}s with "
                                    "result %{bluetooth:OI_STATUS}u",
                                    describe(device).c_str(), s);
        // Pending and suspending streams are stopped as well as streaming ones; an open but idle
        // stream has nothing to stop.
        if (was == kA2DPStreamPending || was == kA2DPStreamStreaming || was == kA2DPStreamWait4SuspendCfm)
            stopStreaming(address);
    }
    mediaSessions_.erase(device);
    OI_STATUS s;
    {
        StackLockGuard stack;
        s = OI_AVDTP_Disconnect(&address);
    }
    // Not connected is the result wanted here, so it is not logged as an error.
    if (s != OI_OK && s != OI_STATUS_NOT_CONNECTED)
        platform::log::logError(
            a2dpLog(),
            "Failed to disconnect A2DP profile from device %{private}s with result %{bluetooth:OI_STATUS}u",
            describe(device).c_str(), s);
}

// Serves disconnections from either side, so it must cope with a stream that disconnectDevice has
// already closed and with a device that is no longer known.
void A2DPProfile::disconnectCB(const BD_ADDR& address, OI_STATUS reason) {
    MutexGuard g(lock_);
    Device* device = lookUp(address);
    const uint16_t handle = streamConfigs_.find(address) ? streamConfigs_.getHandle(address) : 0;
    // Streaming stops while the record and the audio device still exist; both are taken away just
    // below.
    stopStreaming(address);
    if (handle) {
        // The audio device is found through the stream's handle, so it is removed before the
        // record that leads to it.
        if (A2DPAudioContext* context = streamConfigs_.getAudioContext(handle))
            if (A2DPAudioDeviceInterface* d = context->deviceForHandle(handle)) removeAudioDevice(context, d);
        streamConfigs_.remove(handle);
    } else {
        platform::log::logError(a2dpLog(), "Invalid streamHandle %d in disconnectCB", handle);
        // A record without a handle (the stream never got configured) goes too.
        while (A2DPStreamConfig* c = streamConfigs_.find(address)) {
            if (c->handle) break;
            // Removal goes by handle, so a record still at 0 borrows 0xFFFF for it. Two such
            // records for one address take two passes; the loop ends when none is left or when the
            // one found has a real handle.
            c->handle = 0xFFFF;
            streamConfigs_.remove(0xFFFF);
        }
    }
    setInitiated(address, false);
    // Held at zero, because a link can end without having been counted, for instance when
    // ConnectCfm did not know its device.
    if (connectedDeviceCount_ > 0) --connectedDeviceCount_;
    platform::log::logDefault(a2dpLog(), "Current number of A2DP devices: %d", connectedDeviceCount_);
    // The stream records are cleared even for an unknown device; only the session entry and the
    // device's own state need the pointer.
    if (device) {
        mediaSessions_.erase(device);
        StackLockGuard stack;
        setDeviceDisconnected(device, 0, static_cast<int>(reason));
    }
}

void A2DPProfile::MediaFlushInd(const BD_ADDR& address) {
    // mediaFlushInd takes the same recursive lock again; holding it here as well meets the rule
    // that the owner calls with it held.
    MutexGuard g(lock_);
    mediaTiming_.mediaFlushInd(address);
}
