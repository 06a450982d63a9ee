/*
 * Plays the source side of an X drag and drop over a connection of its own. xdnd_drop finds a
 * willing window under the point, claims the drag selection, then sends enter, the moves and the
 * drop, waiting for an answer after each move and after the drop. Source holds the conversation's
 * state: its window, the selection's time, the encoded file list and one deadline that the waits
 * share. The target's requests for the list are answered from inside those waits.
 */
#include "e2e/xdnd_drop.hpp"

#include <array>
#include <cstdio>
#include <memory>
#include <optional>
#include <algorithm>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

namespace marlow::e2e {

namespace {

using Clock = std::chrono::steady_clock;
constexpr long XDND_VERSION = 5;
// Windows nest a handful deep on a plain X display; the bound only keeps a strange tree finite.
constexpr int MAX_DEPTH = 32;

// A window that goes away under the conversation is an answer, never the end of the test run,
// which Xlib's own handler would make it.
int note_error(Display*, XErrorEvent*) { return 0; }

struct Atoms {
  Atom aware, selection, enter, position, status, drop, leave, finished, action_copy, uri_list, targets, stamp;
  explicit Atoms(Display* d)
      : aware(XInternAtom(d, "XdndAware", False)),
        selection(XInternAtom(d, "XdndSelection", False)),
        enter(XInternAtom(d, "XdndEnter", False)),
        position(XInternAtom(d, "XdndPosition", False)),
        status(XInternAtom(d, "XdndStatus", False)),
        drop(XInternAtom(d, "XdndDrop", False)),
        leave(XInternAtom(d, "XdndLeave", False)),
        finished(XInternAtom(d, "XdndFinished", False)),
        action_copy(XInternAtom(d, "XdndActionCopy", False)),
        uri_list(XInternAtom(d, "text/uri-list", False)),
        targets(XInternAtom(d, "TARGETS", False)),
        stamp(XInternAtom(d, "MARLOW_TEST_STAMP", False)) {}
};

class Source {
 public:
  Source(Display* d, std::string data, Clock::time_point deadline)
      : d_(d), atoms_(d), data_(std::move(data)), deadline_(deadline) {
    // Never mapped, so nothing shows: it exists to own the selection and receive replies. Without
    // PropertyChangeMask, take_selection would wait for its stamp until the deadline.
    window_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), -10, -10, 1, 1, 0, 0, 0);
    XSelectInput(d_, window_, PropertyChangeMask);
  }
  ~Source() { XDestroyWindow(d_, window_); }

  // The window under the point that takes drops: the first one down the tree that says so.
  Window target_at(int x, int y) {
    const Window root = DefaultRootWindow(d_);
    Window at = root;
    for (int depth = 0; depth < MAX_DEPTH; ++depth) {
      int tx = 0, ty = 0;
      Window child = None;
      // Translating from the root each time keeps x and y valid at every level. The walk passes
      // through windows without the mark, such as a window manager's frame, and gives None when no
      // child is left.
      if (!XTranslateCoordinates(d_, root, at, x, y, &tx, &ty, &child) || child == None) return None;
      if (aware(child)) return child;
      at = child;
    }
    return None;
  }

  // A server time to own the selection with: the stamp of a change to our own window.
  bool take_selection() {
    // Appending zero bytes leaves the property's content alone yet still makes the server report a
    // change, and that event carries the server's clock.
    XChangeProperty(d_, window_, atoms_.stamp, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XEvent e;
    while (next(e)) {
      if (e.type == PropertyNotify && e.xproperty.window == window_) {
        time_ = e.xproperty.time;
        XSetSelectionOwner(d_, atoms_.selection, window_, time_);
        return XGetSelectionOwner(d_, atoms_.selection) == window_;
      }
    }
    return false;
  }

  void send(Window target, Atom type, std::array<long, 5> l) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.display = d_;
    e.xclient.window = target;
    e.xclient.message_type = type;
    e.xclient.format = 32;
    l[0] = static_cast<long>(window_);
    for (int i = 0; i < 5; ++i) e.xclient.data.l[i] = l[i];
    XSendEvent(d_, target, False, NoEventMask, &e);
    XFlush(d_);
  }

  void enter(Window target) {
    // The version sits in the top byte: 5 << 24 is 0x05000000. Bit 0 stays clear, which says that
    // the last three words hold every type offered.
    send(target, atoms_.enter, {0, XDND_VERSION << 24, static_cast<long>(atoms_.uri_list), 0, 0});
  }
  void position(Window target, int x, int y) {
    // x takes the high 16 bits and y the low: (300, 200) becomes 19661000. The mask keeps a
    // negative y's sign bits from overwriting x.
    send(target, atoms_.position,
         {0, 0, (static_cast<long>(x) << 16) | (y & 0xffff), static_cast<long>(time_),
          static_cast<long>(atoms_.action_copy)});
  }
  void drop(Window target) { send(target, atoms_.drop, {0, 0, static_cast<long>(time_), 0, 0}); }
  void leave(Window target) { send(target, atoms_.leave, {0, 0, 0, 0, 0}); }

  // Serves the target's requests for the data until a message of `type` from it arrives;
  // answers its words, or nothing when the time is up.
  std::optional<std::array<long, 5>> await(Atom type) {
    XEvent e;
    while (next(e)) {
      // Requests must be answered while waiting: a target that wants the list before it replies
      // would otherwise stay silent until the deadline. Other events are dropped.
      if (e.type == SelectionRequest) serve(e.xselectionrequest);
      if (e.type == ClientMessage && e.xclient.message_type == type) {
        std::array<long, 5> l{};
        for (int i = 0; i < 5; ++i) l[i] = e.xclient.data.l[i];
        return l;
      }
    }
    return std::nullopt;
  }

  const Atoms& atoms() const { return atoms_; }
  int data_requests() const { return requests_; }

 private:
  bool aware(Window w) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* value = nullptr;
    // Xlib hands back format 32 data as longs, hence the cast. The type, format and count tests
    // come first, so value is read only when an item is there; versions below 3 are passed over.
    const bool ok = XGetWindowProperty(d_, w, atoms_.aware, 0, 1, False, XA_ATOM, &type, &format, &count, &after,
                                       &value) == Success &&
                    type == XA_ATOM && format == 32 && count == 1 && *reinterpret_cast<unsigned long*>(value) >= 3;
    if (value) XFree(value);
    return ok;
  }

  void serve(const XSelectionRequestEvent& r) {
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.display = d_;
    reply.xselection.requestor = r.requestor;
    reply.xselection.selection = r.selection;
    reply.xselection.target = r.target;
    reply.xselection.time = r.time;
    reply.xselection.property = None;
    // A requestor that names no property is an old-style client; the target atom then doubles as
    // the property name.
    const Atom into = r.property == None ? r.target : r.property;
    if (r.selection == atoms_.selection && r.target == atoms_.uri_list) {
      XChangeProperty(d_, r.requestor, into, atoms_.uri_list, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(data_.data()), static_cast<int>(data_.size()));
      reply.xselection.property = into;
      ++requests_;
    } else if (r.selection == atoms_.selection && r.target == atoms_.targets) {
      const Atom offered[] = {atoms_.targets, atoms_.uri_list};
      XChangeProperty(d_, r.requestor, into, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(offered), 2);
      reply.xselection.property = into;
    }
    XSendEvent(d_, r.requestor, False, NoEventMask, &reply);
    XFlush(d_);
  }

  bool next(XEvent& e) {
    for (;;) {
      // Xlib may already have read events into its own queue, where polling the socket would not
      // show them, so the queue comes first, even past the deadline.
      if (XPending(d_) > 0) {
        XNextEvent(d_, &e);
        return true;
      }
      // Whole milliseconds, so less than one left counts as time up. Sleeping at most a second at
      // a time keeps the cast within int.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{ConnectionNumber(d_), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
    }
  }

  Display* d_;
  Atoms atoms_;
  std::string data_;
  Clock::time_point deadline_;
  Window window_ = None;
  Time time_ = CurrentTime;
  int requests_ = 0;
};

}  // namespace

std::string uri_list(const std::vector<std::filesystem::path>& files) {
  std::string out;
  for (const auto& f : files) {
    out += "file://";
    for (const unsigned char c : f.string()) {
      const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                         c == '-' || c == '_' || c == '.' || c == '~';
      if (plain) {
        out += static_cast<char>(c);
      } else {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", c);
        out += hex;
      }
    }
    out += "\r\n";
  }
  return out;
}

XdndOutcome xdnd_drop(const std::string& display, int x, int y, const std::vector<std::filesystem::path>& files,
                      std::chrono::milliseconds patience) {
  XdndOutcome out;
  // Declared before source and so destroyed after it: the window goes before the connection
  // closes.
  std::unique_ptr<Display, int (*)(Display*)> d(XOpenDisplay(display.c_str()), XCloseDisplay);
  if (!d) {
    out.error = "cannot open display " + display;
    return out;
  }
  XSetErrorHandler(note_error);
  Source source(d.get(), uri_list(files), Clock::now() + patience);
  const Window target = source.target_at(x, y);
  if (target == None) {
    out.error = "no window takes drops at the point";
    return out;
  }
  // Must precede the messages: the moves and the drop carry the time obtained here.
  if (!source.take_selection()) {
    out.error = "could not own the drag's selection";
    return out;
  }
  source.enter(target);
  // In from the left in small steps, as a hand would; each step waits for the target's word
  // before the next, and at the point itself a few more tries while the page makes up its mind.
  constexpr int STEPS = 4, SETTLE_TRIES = 10;
  for (int i = 0; i <= STEPS + SETTLE_TRIES; ++i) {
    // The offsets run -32, -24, -16, -8, then 0 from i = 4 on, so the point itself is asked about
    // up to eleven times. The target stays the one found at the point throughout.
    source.position(target, x - 8 * std::max(0, STEPS - i), y);
    auto status = source.await(source.atoms().status);
    if (!status) {
      out.error = "the target never answered a move";
      source.leave(target);
      out.data_requests = source.data_requests();
      return out;
    }
    // Bit 0 of word 1 is the target's yes. Each answer replaces the last, so a yes on the way in
    // does not settle it.
    out.accepted = ((*status)[1] & 1) != 0;
    if (i >= STEPS && out.accepted) break;
  }
  if (!out.accepted) {
    out.error = "the target refused the drop";
    source.leave(target);
    out.data_requests = source.data_requests();
    return out;
  }
  source.drop(target);
  auto finished = source.await(source.atoms().finished);
  // Read before the check, so a timeout still reports the requests served.
  out.data_requests = source.data_requests();
  if (!finished) {
    out.error = "the target never finished the drop";
    return out;
  }
  out.finished = true;
  out.succeeded = ((*finished)[1] & 1) != 0;
  return out;
}

}  // namespace marlow::e2e
