#include "media/routing/SVDPinPairingDialog.h"

#include "media/client/SVLocalization.h"

std::shared_ptr<SVDPinPairingDialog> SVDPinPairingDialog::create() {
    return std::make_shared<SVDPinPairingDialog_VORN>();
}

void SVDPinPairingDialog::showWithPin(const std::string&,
                                      const std::shared_ptr<SVDExternalDeviceServerClientConnection>&) {}
void SVDPinPairingDialog::closeForClient(const std::shared_ptr<SVDExternalDeviceServerClientConnection>&) {}
void SVDPinPairingDialog::closeAll() {}
bool SVDPinPairingDialog::isShowingForClient(
    const std::shared_ptr<SVDExternalDeviceServerClientConnection>&) const {
    return false;
}

SVDPinPairingDialog_VORN::~SVDPinPairingDialog_VORN() {
    closeAll();
}

platform::dialogs::Dialog SVDPinPairingDialog_VORN::dialogForPin(const std::string& pin) {
    platform::dialogs::Dialog d;
    d.header = SVLocalizedString("EXTERNAL_DEVICE_AUTHENTICATION_PIN_DIALOG_HEADER");
    d.message = pin;
    d.defaultButton = SVLocalizedString("OK");
    d.staysUntilWithdrawn = true;
    return d;
}

void SVDPinPairingDialog_VORN::showWithPin(
    const std::string& pin, const std::shared_ptr<SVDExternalDeviceServerClientConnection>& client) {
    if (!client) return;
    // Presented without a completion: the answer (the user's OK) changes nothing.
    auto shown = platform::dialogs::present(dialogForPin(pin), nullptr, nullptr);
    std::shared_ptr<platform::dialogs::PresentedDialog> replaced;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Connections that have gone take their dialogs with them.
        for (auto it = dialogs_.begin(); it != dialogs_.end();)
            if (it->first.expired()) {
                it->second->withdraw();
                it = dialogs_.erase(it);
            } else {
                ++it;
            }
        auto& slot = dialogs_[client];
        replaced = std::move(slot);
        slot = std::move(shown);
    }
    if (replaced) replaced->withdraw();
}

void SVDPinPairingDialog_VORN::closeForClient(
    const std::shared_ptr<SVDExternalDeviceServerClientConnection>& client) {
    std::shared_ptr<platform::dialogs::PresentedDialog> shown;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = dialogs_.find(client);
        if (it == dialogs_.end()) return;
        shown = std::move(it->second);
        dialogs_.erase(it);
    }
    shown->withdraw();
}

void SVDPinPairingDialog_VORN::closeAll() {
    decltype(dialogs_) all;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        all.swap(dialogs_);
    }
    for (auto& [client, shown] : all) shown->withdraw();
}

bool SVDPinPairingDialog_VORN::isShowingForClient(
    const std::shared_ptr<SVDExternalDeviceServerClientConnection>& client) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dialogs_.count(client) > 0;
}
