#pragma once

#include <cstdint>
#include <vector>

#include "testing/vcontroller/Controller.h"

namespace controller_commands {

// The parameters of every command of `opcode` the host sent the controller, in order.
inline std::vector<std::vector<uint8_t>> sent(const zelko::testing::vcontroller::Controller& controller,
                                              uint16_t opcode) {
    std::vector<std::vector<uint8_t>> out;
    for (const auto& p : controller.received())
        if (p.type == 1 && p.opcode() == opcode && p.data.size() >= 3)
            out.emplace_back(p.data.begin() + 3, p.data.end());
    return out;
}

}  // namespace controller_commands
