#pragma once

// How a command is described and handled inside the virtual controller.

#include "testing/vcontroller/Controller.h"

namespace zelko::testing::vcontroller {

struct Controller::CommandSpec {
    uint16_t opcode;
    const char* name;
    uint8_t octet, bit;
    int length;  // -1: variable
    char kind;   // 'S' Command Status, 'C' Command Complete
    int returnLength;
    int echo;  // 1 handle, 2 address
    void (Controller::*fn)(Cmd&);
};

struct Controller::Cmd {
    uint16_t opcode;
    const CommandSpec* spec;
    const Bytes& params;
    Reader r;
    bool answered = false;
};

}  // namespace zelko::testing::vcontroller
