// Requests to a program's X windows made as a window manager makes them, for displays (Xvfb) that
// run none.
#pragma once
#include <string>

namespace mnera::shell::test_x {

// Sends the close request (WM_DELETE_WINDOW), as a click on the window's close button does, to the
// window whose decimal id `window` is; false when the display cannot be opened.
bool request_close(const std::string& window);

}  // namespace mnera::shell::test_x
