#pragma once

#include <string>
#include <vector>

#include "media/client/SVPairedDevice.h"
#include "media/client/SVProtocolMessage.h"

class SVDExternalDeviceServerClientConnection;

// What the external-device server needs of pairing: it runs the pair-setup and pair-verify
// exchanges of a connection and, once verify succeeds, gives the connection a valid crypto
// session that names the proved peer (SVCryptoSession::peerIdentifier). The server decides
// who may pair (one setup at a time, back-off after failures) and what a connection may send
// before and after verify.
class SVDExternalDevicePairingHandler {
  public:
    enum class Step {
        Continue,  // the exchange goes on (an asynchronous pairing reports its end to its host)
        Verified,  // the connection now holds a valid session for a known peer
        Failed,    // the exchange failed (wrong PIN, bad proof); the remote was told
    };
    virtual ~SVDExternalDevicePairingHandler() = default;
    // One pairing message (type 34) of `connection`, on the streams thread.
    virtual Step handlePairingMessage(SVDExternalDeviceServerClientConnection& connection,
                                      const SVProtocolMessage& message) = 0;
    // The connection ended, whether or not its exchange finished.
    virtual void connectionEnded(SVDExternalDeviceServerClientConnection&) {}
    // Forgets a paired peer; false when removal failed.
    virtual bool removePairedDevice(const std::string& identifier) = 0;
    // Deletes this device's own pairing identity; false when that failed.
    virtual bool deletePairingIdentity() = 0;
    virtual std::vector<SVPairedDevice> pairedDevices() = 0;
};
