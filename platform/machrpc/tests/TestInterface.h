/*
 * Defines the routine ids and field lists that the test server and its client process share, so
 * that both lay out messages alike.
 */
#pragma once

#include <memory>

#include "platform/machrpc/Routine.h"

namespace machrpc_test {

using namespace platform::machrpc;

constexpr uint32_t kBase = 0x5000;
// The order must match the table in routines(), since an id is the base plus the position: kAdd is
// 0x5001, the second entry.
enum : uint32_t { kAttach = kBase, kAdd, kEcho, kList, kWhoAmI, kUnserved, kEnd };
// Equals kAdd in value, but is sent to the client's own port and not looked up in the table.
constexpr uint32_t kCallbackId = 0x5001;

// The one table both sides use. The server passes the bodies; the client passes none.
inline std::vector<Routine> routines(RoutineBody attach = {}, RoutineBody add = {}, RoutineBody echo = {},
                                     RoutineBody list = {}, RoutineBody whoami = {}) {
    return {
        {"attach",
         {Field::port(kMoveSend), Field::string(), Field::word(), Field::word()},
         {Field::port(kMakeSend), Field::word(), Field::word()},
         true,
         attach},
        {"add", {Field::word(), Field::word()}, {Field::word()}, false, add},
        {"echo", {Field::string()}, {Field::string()}, false, echo},
        {"list", {Field::word()}, {Field::outOfLine()}, false, list},
        {"whoami", {}, {Field::word()}, true, whoami},
        {"unserved", {}, {}, false, {}},
    };
}

}  // namespace machrpc_test
