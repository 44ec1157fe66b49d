// The toolkit's message loop on GLib's default main context (the one GTK
// uses). A top-level window that is destroyed posts the quit with its result;
// RunMessageLoop runs the loop until a quit is posted and returns its value.
// A quit posted while no loop runs ends the next RunMessageLoop at once, as a
// quit message left in the queue would.
//
// Everything here runs on the GTK thread.
#pragma once

namespace toolkit {

int RunMessageLoop();
void PostQuitMessage(int result);

}  // namespace toolkit
