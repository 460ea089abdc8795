#pragma once

// A hands-free link's voice-audio side: its audio devices (in practice one, found by the
// link's handle) and the sender that runs while the plug-in streams. Guarded by the
// gateway's profile lock.

#include <cstdint>
#include <vector>

#include "Server/audio/HFPAudioDevice.h"
#include "Server/audio/HFPSendThread.h"
#include "stack/classic/sco.h"

class HandsfreeAudioContext {
  public:
    struct Entry {
        HFPAudioDeviceInterface* device;
        uint16_t handle;
    };

    // Closing a device deletes it once the plug-in has let it go.
    ~HandsfreeAudioContext() {
        dropSendThread();
        for (Entry& e : audioDevices)
            if (e.device) e.device->close();
    }
    HFPAudioDeviceInterface* deviceFor(uint16_t handle) const {
        for (const Entry& e : audioDevices)
            if (e.handle == handle) return e.device;
        return nullptr;
    }

    // Takes the sender out. A running one sees it is no longer here and ends, deleting itself;
    // one that never ran (no link came) would never see it, so it goes here.
    void dropSendThread() {
        HFPSendThread* sender = sendThread;
        sendThread = nullptr;
        if (sender && !sender->launched()) delete sender;
    }

    std::vector<Entry> audioDevices;
    // A running sender deletes itself once it sees it is no longer here (`dropSendThread`).
    HFPSendThread* sendThread = nullptr;
};

// The process-wide eSCO parameter sets of one codec: the list the device manager tries when
// it sets up a link, and the set it accepts a remote request with. The device manager keeps
// pointers to them, so they live as long as the daemon.
struct HandsfreeScoParameterSets {
    OI_DEVMGR_ESCO_PARAM_NODE* outgoing;
    OI_DEVMGR_ESCO_PARAMS* accept;
};
