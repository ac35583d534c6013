#pragma once
// Starts the service binary on a free port for end-to-end tests and waits
// until it accepts connections.
#include <memory>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace fd::test {

struct ServiceEnv {
  std::string api_url = "http://127.0.0.1:9";
  std::string redirect_url = "https://docs.example/fallback";
  std::string token = "s3cret-token";
  std::vector<std::string> extra;  // more "NAME=value" entries
};

class Service {
 public:
  explicit Service(const ServiceEnv& env = {});
  int port() const { return port_; }
  bool ready() const { return ready_; }
  Process& process() { return *proc_; }
  // Standard error so far with the stamps removed.
  std::vector<std::string> lines();

 private:
  int port_ = 0;
  bool ready_ = false;
  std::unique_ptr<Process> proc_;
};

}  // namespace fd::test
