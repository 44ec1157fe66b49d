// Stand-in for the daemon's shared data (its global pipe and the tray's
// status block) until they are built: started and stopped where the launcher
// core starts and stops them, doing nothing in between.
#pragma once

class SharedData {
 public:
  // Starts the global pipe's listener and the tray status writer; true when
  // both run.
  static bool Start();
  // Stops both; true when they ended.
  static bool Stop();
  static bool IsStarted();
};
