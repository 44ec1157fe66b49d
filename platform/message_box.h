// A question put to the person at the user's desktop, as a modal message
// box with up to three labelled buttons.
//
// The box is shown by a small GTK program of its own ("TessmirePrompt",
// installed beside the program that asks), never inside the asking process:
// the toolkit then runs on that program's main thread, never on a worker
// thread of the asker, and a toolkit crash fails only that one question.
//
// The protocol with that program: the request, one JSON object, on its
// standard input, then end of file:
//   {"caption": String, "text": String,
//    "buttons": [{"label": String, "answer": Number}, ...],
//    "defaultAnswer": Number, "cancelAnswer": Number, "icon": Number}
// Labels mark their mnemonic with "_" before the letter. The text is shown
// as plain text (no markup). The button of `defaultAnswer` holds the focus
// and is what Enter presses; closing the window or Escape answers
// `cancelAnswer`. The answer is one decimal number and a line feed on its
// standard output; a program that cannot show the box (no display) writes
// nothing and ends with a non-zero code.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"

namespace platform {

inline constexpr const char* kPromptProgramName = "TessmirePrompt";
inline constexpr std::size_t kMaxMessageBoxButtons = 3;

struct MessageBoxButton {
  std::string label;
  int answer = 0;
};

struct MessageBoxRequest {
  std::string caption;
  std::string text;
  std::vector<MessageBoxButton> buttons;
  int defaultAnswer = 0;
  int cancelAnswer = 0;
  // A picture compiled into the prompt program (0: none).
  int icon = 0;
};

// The request's JSON text as the prompt program reads it.
std::string MessageBoxRequestText(const MessageBoxRequest& request);

// The environment of the prompt program: this process's own when it names a
// display (DISPLAY or WAYLAND_DISPLAY); otherwise this process's own with the
// display variables of the user's session environment (session_of_process.h,
// user_environment.h) put in, so a process started before the desktop was
// ready still reaches it. None when neither names a display.
std::optional<std::vector<std::string>> PromptEnvironment();

// Shows the box and waits for the answer until `deadline`. `program` is the
// prompt program's path (empty: kPromptProgramName beside the running
// executable); `environment` the program's whole environment.
// kInvalidParameter for a request of no button or more than three;
// kFileNotFound when the program cannot be started; kWaitTimeout when no
// answer came in time (the program is then killed); kInvalidData when it
// ended without a well-formed answer (no display, a toolkit failure, a
// crash). The program's process is always reaped before this returns.
Error ShowMessageBox(const MessageBoxRequest& request, const std::string& program,
                     const std::vector<std::string>& environment, std::chrono::steady_clock::time_point deadline,
                     int& answer);

}  // namespace platform
