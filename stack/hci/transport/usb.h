#pragma once

// The USB transport's own knobs and counters (the record itself is declared in transport.h).

#include "stack/runtime/types.h"

// The preference domain and keys of the vendor whose controller modules put HCI on
// interfaces 2 and 3.
#define USB_QUIRK_DOMAIN "com.zelko.bluetooth.usb"
#define USB_QUIRK_VENDOR_KEY "AlternateInterfacesVendorID"
#define USB_QUIRK_PRODUCTS_KEY "AlternateInterfacesProductIDs"

// How long one round of init waits for a usable device (30 s unless changed; tests shorten it).
void UsbTransport_SetDeviceWait(OI_UINT32 milliseconds);

// Received packets dropped because the delivery list was full, since init.
OI_UINT32 UsbTransport_DroppedPackets(void);
// Packets waiting on the delivery list now.
OI_UINT32 UsbTransport_Listed(void);
