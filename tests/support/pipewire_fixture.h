#pragma once
// A PipeWire daemon and WirePlumber of one test's own, on a private runtime
// folder and a private session bus, and video producers with known pixels
// on it. The consumer side connects with a socket of its own (connect()),
// as the portal's OpenPipeWireRemote hands one over. Every process is
// stopped by its pid when its object goes.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/dbus_session.h"
#include "tests/support/test_env.h"

namespace tessaron::test {

// A started program; ended with SIGTERM and reaped on destruction.
class PipeWireProcess {
 public:
  PipeWireProcess() = default;
  ~PipeWireProcess();
  PipeWireProcess(const PipeWireProcess&) = delete;
  PipeWireProcess& operator=(const PipeWireProcess&) = delete;
  // Starts `argv` with `environment`, output and errors appended to `log`;
  // `input`/`output`, when not -1, become its descriptors 0 and 1.
  bool start(const std::vector<std::string>& argv, const std::vector<std::string>& environment, const std::string& log,
             int input = -1, int output = -1);
  bool running();
  // Waits for the end; false when it didn't end within the wait limit.
  bool wait_end();
  void stop();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

class PipeWireDaemon {
 public:
  PipeWireDaemon();
  ~PipeWireDaemon();
  PipeWireDaemon(const PipeWireDaemon&) = delete;
  PipeWireDaemon& operator=(const PipeWireDaemon&) = delete;

  // Empty once the daemon listens; else why not.
  const std::string& error() const { return error_; }
  // The runtime folder, with the daemons' logs.
  const fs::path& dir() const { return dir_.path(); }
  const std::string& bus_address() const { return bus_.address(); }
  // What a client of this daemon runs with: our environment pointed at it.
  const std::vector<std::string>& environment() const { return environment_; }
  // A new socket connected to the daemon; -1 on failure.
  int connect() const;
  // Ends the daemon (its clients see the connection close).
  void stop();
  pid_t pid() const { return pipewire_.pid(); }

 private:
  TempDir dir_;
  DbusSession bus_;
  std::vector<std::string> environment_;
  PipeWireProcess pipewire_, wireplumber_;
  std::string error_;
};

// What a producer sends: rows of `left` then `right` (each half the width,
// RRGGBBAA hex), `pad` bytes past each row, the picture `offset` bytes into
// its buffer.
struct ProducerPicture {
  std::string format = "BGRx";  // BGRx, BGRA, RGBx or RGBA
  std::uint32_t width = 64;
  std::uint32_t height = 48;
  std::uint32_t pad = 0;
  std::uint32_t offset = 0;
  std::string left = "ff000000";
  std::string right = "0000ff00";
  std::uint32_t rate = 30;  // pictures a second
  bool busy = false;        // random blocks over the halves, no two pictures alike
};

// A video source node on a daemon, sending `rate` pictures a second.
class PipeWireProducer {
 public:
  PipeWireProducer(const PipeWireDaemon& daemon, const ProducerPicture& picture);
  ~PipeWireProducer();
  PipeWireProducer(const PipeWireProducer&) = delete;
  PipeWireProducer& operator=(const PipeWireProducer&) = delete;

  // The node's id once it exists (waits for it); none when the producer failed.
  std::optional<std::uint32_t> node_id() const { return node_id_; }
  // Renegotiates a new size; the colours stay.
  void resize(std::uint32_t width, std::uint32_t height);
  // Stops or resumes sending pictures, as a still screen does.
  void pause(bool still);
  // Ends the producer, which takes its node away; false when it didn't end.
  bool stop();
  pid_t pid() const { return process_.pid(); }

 private:
  void send(const std::string& line);
  PipeWireProcess process_;
  int input_ = -1;
  std::optional<std::uint32_t> node_id_;
};

}  // namespace tessaron::test
