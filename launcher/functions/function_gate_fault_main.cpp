// A test program: Orvalon whose install worker ends by an exception. The
// tests of the loopback interface show through it that a worker's exception
// is answered with 13 and leaves no lock held. Everything else is Orvalon.
#include <stdexcept>
#include <string>

#include "launcher/core/daemon_entry.h"
#include "launcher/functions/function_gate.h"

int main() {
  FunctionalCore::SetWorkerFaultForTests([](const std::string& bannerWord) {
    if (bannerWord == "INSTALL") throw std::runtime_error("the install worker failed (test program)");
  });
  return DaemonMain();
}
