#pragma once

#include "Server/managers/StackEventListener.h"

// The stack's Quasp pairing channel for the daemon: set up once the stack has started, taken
// down when a stop begins. The daemon's Quasp pairing manager, which holds the accessories'
// hints and keys, is not part of the daemon yet: the channel's table stays empty, so an
// accessory that asks for an exchange is told that there is no key for it.
class QuaspChannelHost : public StackEventListener {
  public:
    static QuaspChannelHost* instance();
    void stackDidStart() override;
    void stackWillStop() override;
};
