// Stand-in for the two calls the daemon's start and stop make on the
// per-user helpers, until the user extensions are built: ending helpers left
// over from a previous run, and closing every helper when the core stops.
// There are no helpers yet, so both have nothing to do.
#pragma once

class UserExtensionStandIn {
 public:
  // Ends the per-user helpers a previous run left behind.
  static bool Initialize();
  // Stops and forgets every per-user helper.
  static bool CloseAll();
};
