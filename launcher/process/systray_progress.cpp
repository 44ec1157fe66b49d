/*
 * Turns the progress of a piece of work into places on the tray's bar and posts them, together
 * with the message for an update's result. Downloading makes the bar, starts it if asked and then
 * sets its bounds; Update scales each accepted value into the slice. DoStart and DoStop post the
 * bar's first and last message and keep `showing_`, and Update refuses every value while that flag
 * is false.
 */
#include "launcher/process/systray_progress.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "launcher/core/logger.h"

namespace {

// Tray bar values of message 1034 beside 1 to 100.
constexpr std::int64_t kShowBalloon = 0;
constexpr std::int64_t kHideProgress = 101;

std::string SixDecimals(float value) {
  char text[64];
  std::snprintf(text, sizeof text, "%f", static_cast<double>(value));
  return text;
}

}  // namespace

std::shared_ptr<Progress> SystrayComs::Downloading(bool startNow, std::uint32_t low, std::uint32_t high) const {
  Logger::Internal("[SystrayComs::Downloading] Instanciating ProgressBar...");
  auto progress = std::make_shared<Progress>(*this);
  if (startNow) progress->Start();
  try {
    progress->ResetAndBounds(low, high);
  } catch (...) {
    // The start may already be posted when the bounds are refused. Without this call, the
    // destructor that runs during the rethrow would post 101. ResetAndBounds has released the
    // mutex by now, so Abandon can take it.
    progress->Abandon();
    throw;
  }
  return progress;
}

bool SystrayComs::Updated(std::uint32_t result, std::uint32_t returnCode) const {
  Logger::Internal("[SystrayComs::Updated] Posting Updating message");
  return Post(WM_TRAY_UPDATED, result, returnCode);
}

// The log texts name the operation as the tray's other busy sign does.
Progress::Progress(const SystrayComs& comms) : SystrayOperation(kSpinner, comms) {}

Progress::~Progress() {
  Logger::Internal("[Progress::~Progress] It's time to say goodbye.");
  // Has to be called here: in the base destructor the Progress part is already gone, and a virtual
  // call would no longer reach DoStop below.
  Stop();
}

void Progress::ResetAndBounds(std::uint32_t low, std::uint32_t high) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (high <= low) {
    throw std::range_error("[Progress::ResetAndBounds] The given high bound of [" + std::to_string(high) +
                           "] is lower than or equal to the actual lower bound [" + std::to_string(low) + "]!");
  }
  current_ = 0;
  low_ = low;
  high_ = high;
  factor_ = static_cast<float>(high - low) / 100.0f;
  Logger::Internal("[Progress::ResetAndBounds] low:[" + std::to_string(low_) + "]//high:[" + std::to_string(high_) +
                   "]//factor:[" + SixDecimals(factor_) + "]");
}

bool Progress::Update(std::uint32_t value) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!showing_) {
    Logger::Debug("[Progress::Update] Trying to update the progression of a progress bar that is not running!");
    return false;
  }
  if (value > 100) {
    Logger::Debug("[Progress::Update] The given progression number [" + std::to_string(value) +
                  "] is invalid! It must be a number between 0 and 100.");
    return false;
  }
  // An equal value passes and is posted again; only a lower one is refused.
  if (value < current_) {
    Logger::Debug("[Progress::Update] Progression update ignored due to the given progression number [" +
                  std::to_string(value) + "] being lower than the current state [" + std::to_string(current_) + "]");
    return false;
  }
  Logger::Internal("[Progress::Update] Updating progress to [" + std::to_string(value) + "]. It was [" +
                   std::to_string(current_) + "].");
  current_ = value;
  // In 32-bit float, as the tray's bar has always been computed: with the
  // slice 20..60, 50 % is 20.0f, not the 20.0000003 of double arithmetic.
  const float percent = std::ceil(static_cast<float>(value) * factor_);
  Logger::Internal("[Progress::Update] Adjusted percent <" + SixDecimals(percent) + ">");
  // The rounding up has already happened: in the slice 0..50, a value of 1 gives 0.5 and so place
  // 1, and 99 gives 49.5 and so place 50, the end of the slice.
  const std::int64_t bar = static_cast<std::int64_t>(static_cast<int>(percent)) + low_;
  Logger::Internal("[Progress::Update] Adjusted Progress <" + std::to_string(bar) + ">");
  return Comms().Post(WM_TRAY_DOWNLOADING, 0, bar);
}

std::uint32_t Progress::Low() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return low_;
}

std::uint32_t Progress::High() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return high_;
}

void Progress::Abandon() {
  std::lock_guard<std::mutex> lock(mutex_);
  showing_ = false;
}

bool Progress::DoStart() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!showing_) showing_ = Comms().Post(WM_TRAY_DOWNLOADING, 0, kShowBalloon);
  return showing_;
}

bool Progress::DoStop() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only a delivered 101 clears the flag, so after a failed post a later Stop can try again. An
  // abandoned bar skips the post and counts as stopped.
  if (showing_) showing_ = !Comms().Post(WM_TRAY_DOWNLOADING, 0, kHideProgress);
  return !showing_;
}
