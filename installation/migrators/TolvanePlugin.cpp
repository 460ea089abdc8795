// The plug-in's entry point for the data-migration host.
#include "installation/migrators/PVTolvane.h"

extern "C" platform::movara::Movarator* MovaraCreatePrincipalObject() {
    return new PVTolvane;
}
