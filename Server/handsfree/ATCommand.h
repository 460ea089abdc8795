#pragma once

// The AT commands a hands-free unit sends that the AG layer does not answer itself: the
// factory turns a parsed command into a command object, the object executes against the
// daemon's state and builds the complete response text (with its final result code), which
// the gateway's vendor-command handler sends unchanged.

#include <cstdint>
#include <memory>
#include <string>

#include "Server/handsfree/ATPhonebook.h"
#include "stack/profiles/at_parser.h"

class Device;

enum ATCommandForm : uint32_t { TEST = 0, READ = 1, CMD = 2 };

// A parsed command as the vendor callback copies it: the parser's pointers die with the
// callback, so form, name and parameter text are owned here.
struct ATParsedCommand {
    int32_t form = CMD;
    std::string name;
    std::string params;

    // The command's own parameters, from its start to `end` (not to the line's end, which may
    // hold the next command of the line).
    static ATParsedCommand fromParser(const OI_AT_COMMAND& command);
};

class ATCommand {
  public:
    ATCommand(uint32_t number, uint32_t form) : number_(number), form_(form) {}
    virtual ~ATCommand() = default;
    virtual bool execute(ATSession& session) = 0;
    // Only after execute.
    virtual std::string response(Device* device) = 0;

    uint32_t number() const { return number_; }
    uint32_t form() const { return form_; }

    // The three shapes every response takes.
    static std::string information(const std::string& text);
    static std::string ok();
    static std::string error();
    // A value spliced into a response: without CR, LF, '"' and other control characters,
    // which would end the line early or forge a result code of their own.
    static std::string clean(const std::string& value);
    // +CSQ's 0-31 of a received signal strength in dBm.
    static int signalQuality(int32_t dBm);

  private:
    uint32_t number_;
    uint32_t form_;
};

using ATCommandHolder = std::unique_ptr<ATCommand>;

// The phonebook commands (ATPhonebook.cpp): the link's device, the received form and the
// parameter text.
ATCommandHolder makeATCommandCSCS(Device* device, uint32_t form, const char* params);
ATCommandHolder makeATCommandCPBS(Device* device, uint32_t form, const char* params);
ATCommandHolder makeATCommandCPBR(Device* device, uint32_t form, const char* params);

class ATCommandFactory {
  public:
    static constexpr size_t kParameterBufferSize = 50;
    // An empty holder for unlisted, unsupported and rejected commands.
    static ATCommandHolder create(Device* device, const ATParsedCommand& command);
};

// False for an empty holder; else the command's execute. +CPBS and +CPBR first mark the
// device as supporting phonebook sync (written back the first time) when the Phonebook
// service is supported.
bool runATCommand(ATCommandHolder& holder, Device* device, ATSession& session);
// ERROR for an empty holder or a null device; else the command's response.
std::string getATResponse(ATCommandHolder& holder, Device* device);
