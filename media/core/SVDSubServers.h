/*
 * Declares the server for external devices, the delegate that takes its commands, and the handler
 * for deferred notifications. The server shares ownership of its routing data source and volume
 * controller but holds its delegate as a plain pointer. Its owner gets it from create(), sets the
 * delegate and calls start(); overrides supply the real work, as the base versions only count
 * starts or do nothing.
 */
#pragma once

#include <functional>
#include <memory>

#include "media/core/SVDDiagnostic.h"
#include "media/core/SVDAVRouting.h"
#include "media/core/SVDBrowsableContentServer.h"
#include "media/core/SVDDeviceInfo.h"
#include "media/core/SVDNowPlayingServer.h"
#include "media/core/SVDRemoteControlServer.h"
#include "media/core/SVDSonivoClient.h"
#include "media/core/SVDTavelDispatch.h"
#include "media/core/SVDTavelReceiver.h"
#include "media/core/SVDVirtualAudioInputServer.h"
#include "media/core/SVDVolumeController.h"

// Declared ahead because the delegate's method takes the server by reference, while the server in
// turn stores a delegate pointer.
class SVDExternalDeviceRemoteServer;

// Takes the commands that remotes send (the root object).
class SVDExternalDeviceDelegate {
  public:
    virtual ~SVDExternalDeviceDelegate() = default;
    // The completion is handed over by value, so an implementation can keep it and finish the
    // command later.
    virtual void externalDeviceServerDidReceiveCommand(SVDExternalDeviceRemoteServer& server,
                                                       const SVDRemoteControlCommand& command,
                                                       SVDRemoteControlServer::Completion completion) = 0;
};

// The external-device server. The routing library installs the real one through the factory;
// without it the root gets this base, which serves no remote.
class SVDExternalDeviceRemoteServer : public SVDTavelReceiver {
  public:
    using Factory = std::function<std::shared_ptr<SVDExternalDeviceRemoteServer>(
        std::shared_ptr<SVDAVRoutingDataSource>, std::shared_ptr<SVDVolumeController>)>;
    static std::shared_ptr<SVDExternalDeviceRemoteServer> create(std::shared_ptr<SVDAVRoutingDataSource> dataSource,
                                                                 std::shared_ptr<SVDVolumeController> volumeController);
    // Affects later create() calls only; an empty function brings the base class back.
    static void setFactory(Factory factory);

    SVDExternalDeviceRemoteServer(std::shared_ptr<SVDAVRoutingDataSource> dataSource,
                                  std::shared_ptr<SVDVolumeController> volumeController);
    virtual ~SVDExternalDeviceRemoteServer() = default;
    // The count goes up on each call, not just the first. An override that does not call this
    // version must raise startCount_ itself, or startCount() stays at 0.
    virtual void start() { ++startCount_; }
    virtual void stop() {}
    virtual void clearEndpointForClient(const std::shared_ptr<SVDSonivoClient>&) {}
    virtual void collectDiagnostic(SVDDiagnostic&) {}
    int startCount() const { return startCount_; }
    // Not owned: the root, which owns this server.
    void setDelegate(SVDExternalDeviceDelegate* delegate) { delegate_ = delegate; }
    SVDExternalDeviceDelegate* delegate() const { return delegate_; }
    // Returns a reference to the member; copy the shared_ptr to keep the data source beyond the
    // server's lifetime.
    const std::shared_ptr<SVDAVRoutingDataSource>& routingDataSource() const { return dataSource_; }

  protected:
    // Null until setDelegate() is called, so test it before use. It must be cleared or replaced if
    // the delegate goes away first.
    SVDExternalDeviceDelegate* delegate_ = nullptr;
    std::shared_ptr<SVDAVRoutingDataSource> dataSource_;
    std::shared_ptr<SVDVolumeController> volumeController_;
    int startCount_ = 0;
};

// Deferred system-wide notifications (0xf0d) through the service manager's activities.
class SVDBackgroundTasks : public SVDTavelMessageHandling {
  public:
    static bool isDaemonNotification(const std::string& name);
    void handleTavelMessage(const platform::tavel::Object& message,
                            const std::shared_ptr<SVDSonivoClient>& client) override;
};
