#pragma once

#include <memory>

#include "daemon/PVClientConnection.h"
#include "platform/tavel/ObjectConnection.h"

// provisd's message service "com.zelko.mobile.provisd": every connection is accepted and
// gets its own client connection serving ProvisiaInstallerProtocol; each operation checks the
// caller's entitlement itself. Of the operations, installURL:withOptions:completion: is served
// so far.
namespace PVInstallService {

constexpr const char* kServiceName = "com.zelko.mobile.provisd";
constexpr const char* kInstallSelector = "installURL:withOptions:completion:";

platform::tavel::Interface interface();
// The listener delegate.
bool listenerShouldAcceptNewConnection(platform::tavel::ObjectListener& listener,
                                       const std::shared_ptr<platform::tavel::ObjectConnection>& connection);

}  // namespace PVInstallService

// The exported object of one connection.
class PVClientConnectionObject : public platform::tavel::ExportedObject {
  public:
    explicit PVClientConnectionObject(std::shared_ptr<PVClientConnection> client) : client_(std::move(client)) {}
    void invoke(const std::string& selector, platform::tavel::Arguments arguments,
                platform::tavel::ReplyBlock reply) override;
    // Arguments: package URL, options (dictionary or null). Reply: [receipt or null, error or null].
    void installURL(const platform::Value& url, const platform::Value& options, platform::tavel::ReplyBlock reply);

  private:
    std::shared_ptr<PVClientConnection> client_;
};
