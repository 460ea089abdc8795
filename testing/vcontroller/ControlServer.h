#pragma once

#include <map>
#include <memory>
#include <string>

#include "testing/vcontroller/Air.h"

namespace zelko::testing::vcontroller {

// Scripts an air from outside its process: a Unix stream socket taking one command per line
// and answering each with one line, "ok ..." or "error ...". `run` gives the same answers
// in-process. The commands ("help" lists them):
//   list | time-scale X
//   address N AA:BB:CC:DD:EE:FF | features N PAGE HEX16 | le-features N HEX16
//   unlist N OPCODE... | relist N OPCODE... (Supported Commands bits) | commands N HEX128
//   run-unlisted N on|off (whether commands left out of Supported Commands still run)
//   buffers N ACL_LEN ACL_COUNT SCO_LEN SCO_COUNT LE_LEN LE_COUNT
//   version N HCI LMP MANUFACTURER SUBVERSION | credits N COUNT
//   drop N EVENT[/DETAIL] [COUNT] | delay N EVENT[/DETAIL] MS [COUNT]
//   fail N OPCODE STATUS [COUNT] | clear-faults N
//   stop N | resume N | hardware-error N CODE | reset N [quiet]
//   inject N HEX (raw bytes to the host) | received N | sent N | violations N | clear N
//   family-b N on|off (the maker's vendor commands) | family-a N on|off (the chip vendor's) | vendor-sent N OPCODE (the last parameters
//   of that vendor command, hex) | vendor-event N ID [HEX] (a vendor event with that id)
//   command-sent N OPCODE (the last parameters of any command the host sent, hex)
// N is a controller's index; numbers are decimal or 0x-prefixed hex; DETAIL narrows an event to
// an LE subevent or to the opcode a Command Complete/Status answers; COUNT -1 means always.
class ControlServer {
  public:
    explicit ControlServer(Air& air);
    ~ControlServer();
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    bool listen(const std::string& path, std::string* error = nullptr);
    std::string run(const std::string& line);

  private:
    struct Client;
    void accept();
    void readable(int fd);
    bool flush(int fd);
    void dropClient(int fd);

    Air& air_;
    std::string path_;
    int listenFd_ = -1;
    int listenWatch_ = 0;
    std::map<int, std::unique_ptr<Client>> clients_;
};

}  // namespace zelko::testing::vcontroller
