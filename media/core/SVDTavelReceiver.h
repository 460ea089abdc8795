#pragma once

#include <memory>

#include "media/core/SVDSonivoClient.h"
#include "media/core/SVDTavelDispatch.h"

// The sub-servers that the root creates. Each receives its message group through its handler
// table; handlers that are not built yet answer "unsupported operation".
class SVDTavelReceiver : public SVDTavelMessageHandling {
  public:
    void handleTavelMessage(const platform::tavel::Object& message,
                            const std::shared_ptr<SVDSonivoClient>& client) override;
    const SVDTavelHandlerTable& handlers() const { return handlers_; }

  protected:
    SVDTavelHandlerTable handlers_;
};
