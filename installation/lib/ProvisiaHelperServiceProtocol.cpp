/*
 * Registers each method name with its argument count on a fresh interface object, so a change to a
 * method's arguments must be matched here.
 */
#include "installation/lib/ProvisiaHelperServiceProtocol.h"

namespace ProvisiaHelperServiceProtocol {

platform::tavel::Interface interface() {
    platform::tavel::Interface i(kInterfaceName);
    i.method(kMigrateMobileContent, 0)
        .method(kMigrateSystemAppData, 0)
        .method(kWipeStagingRoot, 0)
        .method(kStageItem, 2)
        .method(kCreateSafeHarbor, 3)
        .method(kCreateAppSnapshot, 4);
    return i;
}

}  // namespace ProvisiaHelperServiceProtocol
