#pragma once

// The daemon's front door for SDP on classic devices: each request becomes a job whose query
// runs through the query client from the "BT SdpMgr" queue; when it has finished, the device's
// class of device goes down to the stack, its link policy is applied and the requester hears
// the result. Queries run only while the stack runs. A phone or portable player without cached
// records that opens an SDP channel to us gets a device-to-device query of our own.

#include <functional>
#include <mutex>

#include "Server/core/PeerSlots.h"
#include "Server/core/WorkQueue.h"
#include "Server/managers/Device.h"
#include "Server/managers/SdpQueryClient.h"
#include "Server/managers/ServiceManager.h"
#include "Server/managers/StackEventListener.h"

// What the manager asks of managers built elsewhere (set by the daemon's wiring).
struct SdpManagerPeers {
    // The service manager recomputes a device's service support.
    std::function<void(Device*)> updateServiceSupport;
    // The discovery manager's listener for the queries of incoming SDP (null: none).
    std::function<SdpQueryListener*()> discoveryListener;
    // The link policy of a device's ACL link, under the stack lock.
    std::function<void(const BD_ADDR&)> applyLinkPolicy;
    void forEachSlot(const SlotVisitor& visit) const {
        visit("updateServiceSupport", updateServiceSupport != nullptr);
        visit("discoveryListener", discoveryListener != nullptr);
        visit("applyLinkPolicy", applyLinkPolicy != nullptr);
    }
};

class SdpManager : public StackEventListener {
  public:
    static SdpManager* instance();
    // Tests install their own (null: back to the daemon's).
    static void install(SdpManager* manager);

    SdpManager();
    ~SdpManager() override;

    void init();
    void shutdown();
    void stackDidStart() override;
    void stackWillStop() override;

    void runSdpOnDevice(Device* device, SdpQueryListener* listener, bool allowOthers);
    void cancelQueries(bool keepAllowed);
    void allowQueries();
    bool isQueryInProgress();
    void handleIncomingSdp(const BD_ADDR& address);
    bool post(Task* task);
    // Waits until what was posted to the manager's queue so far has run (on a queue its
    // shutdown stopped as well): a query's end reaches its listener there, which may go after.
    bool drain();
    void setPeers(SdpManagerPeers peers);
    SdpManagerPeers peers();

  private:
    class Job;
    void startQuery(Job* job);
    void queryCompleted(Job* job);
    void incomingSdpTask(const BD_ADDR& address);
    bool postBlock(std::function<void()> block);

    std::recursive_mutex lock_;
    WorkQueue queue_{"BT SdpMgr"};
    SdpManagerPeers peers_;
    bool registered_ = false;
};
