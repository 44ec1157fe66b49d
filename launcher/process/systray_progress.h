// The helper's progress bar on the tray: a piece of work (a download) shown
// as a slice low..high of the tray's bar. 0 % of the work is the bar at low,
// 100 % at high; values only rise.
//
// Started, it posts 1034 with lParam 0 (the tray shows its download
// balloon); each accepted value posts 1034 with the bar's place; stopped (at
// the latest when the last reference goes) it posts 1034 with lParam 101,
// which hides the tray's progress window.
//
// One bar may be shared by the threads of several requests: a mutex guards
// the bounds, the current value and whether the bar shows, and is held while
// a message is posted, so the tray receives the values in the order they
// were accepted and nothing after the stop.
#pragma once

#include <cstdint>
#include <mutex>

#include "launcher/process/systray_coms.h"

class Progress : public SystrayOperation {
 public:
  explicit Progress(const SystrayComs& comms);
  ~Progress() override;

  // Makes the bar stand for low..high of the tray's bar, from 0 % again.
  // Throws std::range_error, changing nothing, when high <= low.
  void ResetAndBounds(std::uint32_t low, std::uint32_t high);

  // Posts the bar's place for `value` (0 to 100, not below the last accepted
  // value): ceil(value × (high − low) / 100) + low, computed in 32-bit float.
  // True when a message was posted; false when the bar is stopped, the value
  // is refused or the post failed.
  bool Update(std::uint32_t value);

  std::uint32_t Low() const;
  std::uint32_t High() const;

 protected:
  bool DoStart() override;
  bool DoStop() override;

 private:
  friend class SystrayComs;
  // Forgets that the start message was posted, so that no stop message
  // follows (a bar given up because its bounds were refused).
  void Abandon();

  mutable std::mutex mutex_;  // guards the fields below and the order of posts
  std::uint32_t low_ = 0;
  std::uint32_t high_ = 100;
  float factor_ = 1.0f;
  std::uint32_t current_ = 0;
  bool showing_ = false;  // the start message was posted and no stop since
};
