#pragma once

#include "Server/managers/StackEventListener.h"

// The stack's Quasp pairing channel with an empty table: set up once the stack has started,
// taken down when a stop begins, so an accessory that asks for an exchange is told that there
// is no key for it. The daemon no longer uses it (its Quasp pairing manager runs the channel
// while Quasp pairing is on); the stack manager's tests run the channel through it.
class QuaspChannelHost : public StackEventListener {
  public:
    static QuaspChannelHost* instance();
    void stackDidStart() override;
    void stackWillStop() override;
};
