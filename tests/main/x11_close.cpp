// Kept apart from the tests: Xlib's macros clash with GoogleTest's names.
#include <X11/Xlib.h>

#include <string>

namespace varlo::test {

// Sends the window, given as its decimal id in text, a WM_PROTOCOLS client message carrying
// WM_DELETE_WINDOW. It returns false when no display opens or XSendEvent reports failure.
bool send_close_request(const std::string& xid) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  // std::stoul reads the id as decimal and throws on text with no leading number.
  event.xclient.window = std::stoul(xid);
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  bool sent = XSendEvent(display, event.xclient.window, False, NoEventMask, &event) != 0;
  XCloseDisplay(display);
  return sent;
}

}  // namespace varlo::test
