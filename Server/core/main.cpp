#include <openssl/crypto.h>

#include "Server/core/Composition.h"
#include "Server/core/TethradMain.h"
#include "platform/cli/CommandLine.h"

int main(int argc, char** argv) {
    const platform::cli::Program program(
        "tethrad",
        "usage: tethrad\n"
        "  The Bluetooth daemon: brings its host stack up on the controller (BT_HCI_TRANSPORT names the\n"
        "  transport, BT_DEVICE_ADDRESS the address) and serves com.zelko.server.bluetooth and its\n"
        "  message services below $ZELKO_ROOT until SIGTERM or SIGINT; SIGUSR1 reloads the debug\n"
        "  settings, SIGUSR2 writes a state dump to the log.\n"
        "Exit status: 0 stopped (or no Bluetooth on this device), 1 the service cannot start (also when\n"
        "neither BT_DEVICE_ADDRESS nor a device tree names a controller), 2 bad usage;\n"
        "a controller fault ends it with the fault's status, for a restart.\n");
    platform::cli::Arguments args;
    if (auto end = program.parseNoOperands(argc, argv, {}, args)) return *end;
    // The crypto library stays usable until the process is gone: at a stop, the exit handlers
    // run while a queue may still be sealing a keychain item (a cloud reply arriving), and the
    // library's own exit cleanup would pull its locks from under it.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    // Claimed before the components are made (tracing, the chipset, the profiles): a second
    // daemon on a running root is refused before it opens anything of the first's.
    if (!claimTethradService()) return 1;
    installTethradComponents();
    return tethradMain(argc, argv);
}
