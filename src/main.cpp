#include "config.hpp"
#include "logging.hpp"

int main() {
  using namespace forgedocs;
  if (auto ok = loadconfig(); !ok) log::fatal(ok.error().text);
  std::string addr = ":" + PORT;
  log::printf("Listening at %s", {addr});
  return 0;
}
