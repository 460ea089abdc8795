#pragma once

// The host links of a virtual controller: file descriptors carrying H4 in both directions.

#include <memory>
#include <string>

#include "testing/vcontroller/Hci.h"

namespace zelko::testing::vcontroller {

class Air;
class Controller;

class Port {
  public:
    enum class Kind { Stream, Pty, Fifo, Listener };
    // Takes ownership of the descriptors (readFd may equal writeFd).
    Port(Air& air, Controller& c, Kind kind, int readFd, int writeFd, std::string description);
    ~Port();
    Port(const Port&) = delete;
    Port& operator=(const Port&) = delete;

    void send(const Bytes& bytes);
    Kind kind() const { return kind_; }
    const std::string& description() const { return description_; }
    H4Parser& parser() { return parser_; }
    void setFifoPaths(const std::string& in, const std::string& out);
    // A stream always has its host; named pipes have one from its first bytes until it closes.
    bool hostPresent() const { return kind_ != Kind::Fifo || present_; }

    // Files removed when the port goes (pipes and links it created).
    std::string removeOnClose[2];
    int keepFd = -1;  // the pty slave, held open so the master never sees a hang-up

  private:
    void readable();
    void flush();
    bool openFifoWrite();
    void closeFifoWrite();

    Air& air_;
    Controller& c_;
    Kind kind_;
    int readFd_, writeFd_;
    std::string description_;
    H4Parser parser_{H4Parser::Side::Controller};
    Bytes out_;
    std::string inPath_, outPath_;
    bool present_ = false;
    int watch_ = 0;
    int writeWatch_ = 0;
};

}  // namespace zelko::testing::vcontroller
