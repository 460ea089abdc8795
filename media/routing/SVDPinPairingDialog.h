#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/dialogs/Dialogs.h"

class SVDExternalDeviceServerClientConnection;
class SVDPinPairingDialog;

class SVDPinPairingDialogDelegate {
  public:
    virtual ~SVDPinPairingDialogDelegate() = default;
    virtual void pinPairingDialogDidOpen(SVDPinPairingDialog&,
                                         const std::shared_ptr<SVDExternalDeviceServerClientConnection>&) {}
    virtual void pinPairingDialogDidClose(SVDPinPairingDialog&,
                                          const std::shared_ptr<SVDExternalDeviceServerClientConnection>&,
                                          bool /*userCancelled*/) {}
};

// Shows the PIN a connecting remote must be given. create() makes this device's kind, which
// shows it in a system alert.
class SVDPinPairingDialog {
  public:
    static std::shared_ptr<SVDPinPairingDialog> create();
    virtual ~SVDPinPairingDialog() = default;

    void setDelegate(std::weak_ptr<SVDPinPairingDialogDelegate> delegate) { delegate_ = std::move(delegate); }
    std::weak_ptr<SVDPinPairingDialogDelegate> delegate() const { return delegate_; }

    virtual void showWithPin(const std::string& pin,
                             const std::shared_ptr<SVDExternalDeviceServerClientConnection>& client);
    virtual void closeForClient(const std::shared_ptr<SVDExternalDeviceServerClientConnection>& client);
    virtual void closeAll();
    // Whether a PIN is on screen for the client (what a server looks at before showing another).
    virtual bool isShowingForClient(
        const std::shared_ptr<SVDExternalDeviceServerClientConnection>& client) const;

  protected:
    SVDPinPairingDialog() = default;

  private:
    std::weak_ptr<SVDPinPairingDialogDelegate> delegate_;
};

// This device's dialog: a system alert with the PIN as its message and one OK button. At most one
// per connection: a new PIN replaces the one shown, and closing withdraws it, so a code that no
// longer works never stays on screen. The user's OK only dismisses the alert; the delegate hears
// nothing of it.
class SVDPinPairingDialog_VORN : public SVDPinPairingDialog {
  public:
    SVDPinPairingDialog_VORN() = default;
    ~SVDPinPairingDialog_VORN() override;
    void showWithPin(const std::string& pin,
                     const std::shared_ptr<SVDExternalDeviceServerClientConnection>& client) override;
    void closeForClient(const std::shared_ptr<SVDExternalDeviceServerClientConnection>& client) override;
    void closeAll() override;
    bool isShowingForClient(
        const std::shared_ptr<SVDExternalDeviceServerClientConnection>& client) const override;

    // The alert as it is shown.
    static platform::dialogs::Dialog dialogForPin(const std::string& pin);

  private:
    mutable std::mutex mutex_;
    std::map<std::weak_ptr<SVDExternalDeviceServerClientConnection>,
             std::shared_ptr<platform::dialogs::PresentedDialog>,
             std::owner_less<std::weak_ptr<SVDExternalDeviceServerClientConnection>>>
        dialogs_;
};
