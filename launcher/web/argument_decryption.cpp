#include "launcher/web/argument_decryption.h"

#include <atomic>

#include "launcher/core/config.h"
#include "launcher/core/logger.h"

namespace Operations {

namespace {

std::atomic<bool> gConsoleTestMode{false};

// The record names a security service and carries a ticket to present to it.
bool CanAuthenticate(const RosetteRequestInfo& request) {
  return request.valid && !request.encryptionWsUrl.empty() &&
         (!request.casTgc.empty() || !request.casTransientUrl.empty());
}

// Unencrypted arguments bypass the security service altogether: a test
// facility that a service daemon must never honour.
bool UnencryptedArgumentsAllowed() {
  return gConsoleTestMode.load() && Config::IsActivated(Config::NO_NEED_SEC);
}

}  // namespace

void AnnounceUnencryptedArguments(bool consoleTestMode) {
  gConsoleTestMode.store(consoleTestMode);
  if (!Config::IsActivated(Config::NO_NEED_SEC)) return;
  if (consoleTestMode) {
    Logger::Warn("[Operations::DecryptArgument] NO_NEED_SEC is activated: function arguments of requests without a "
                 "ticket are taken unencrypted. Test use only!");
  } else {
    Logger::Warn("[Operations::DecryptArgument] NO_NEED_SEC is ignored outside the console test mode.");
  }
}

// This daemon does not reach the security web service yet: a request that can
// authenticate is refused, and only the test facility above gives arguments.
bool DecryptArgument(const RosetteRequestInfo& request, const std::string& argument, std::string& plain) {
  if (!CanAuthenticate(request)) {
    if (UnencryptedArgumentsAllowed()) {
      Logger::Debug(
          "[Operations::DecryptArgument] No CASTGC or security server specified! Aborting decryption and using the "
          "raw argument: " +
          argument);
      plain = argument;
      return true;
    }
    Logger::Debug("[Operations::DecryptArgument] No CASTGC or security server specified! Aborting decryption.");
    plain.clear();
    return false;
  }
  Logger::Error("[Operations::DecryptArgument] The security web service cannot be called by this daemon yet: "
                "the argument is not decrypted.");
  return false;
}

}  // namespace Operations
