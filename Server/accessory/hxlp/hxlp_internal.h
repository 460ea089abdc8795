#pragma once

// What the two halves of the accessory control protocol share.

// The receiver's own record (its capture rate limit) back to its load-time state.
void HXLP_MessagesReset(void);
