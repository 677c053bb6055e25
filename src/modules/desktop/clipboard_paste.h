#pragma once

// Paste into another application's window: remember the window in front and its focused
// control, later bring both back and type the paste chord into them. The capture is
// process-wide, touched only on the script thread, and lives until exit.
namespace ClipboardPaste {

// Remembers the window in front unless it is one of ours. False when nothing is in front;
// with our own window in front, whether the window captured earlier still exists.
bool capture_active_window();
// Brings the captured window and control back to the front and sends Control+V (or
// Shift+Insert when they already have the focus). False when the target is gone, hangs
// or cannot be brought back. A target hangs when it leaves a ping unanswered for a
// quarter second.
bool paste_to_active_window();

}  // namespace ClipboardPaste
