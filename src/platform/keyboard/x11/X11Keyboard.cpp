/*
 * Turns XInput2 raw key events into stored key codes and flags, and reads the physical key state
 * from the server's key map. createTap opens a connection, finds the XInput opcode, the program's
 * own input device and the Fn keycodes, and hands them to an X11EventTap; attach then watches the
 * connection's descriptor and setEnabled selects the events. From there onReadable drains Xlib's
 * queue, handle unpacks an event and deliver translates it for the handler. isKeyDown and
 * modifierFlags go through queryKeymap, which must run under mutex_ and reopens its connection
 * after a loss.
 */
#include "platform/keyboard/x11/X11Keyboard.h"

#include <set>
#include <system_error>
#include <vector>

#include "platform/keyboard/KeyCodes.h"
#include "platform/keyboard/x11/EvdevKeyCodes.h"
#include "support/Logger.h"
#include "support/RunLoop.h"

// X11 headers last: they define macros (None, Status, Bool, Success) that break other headers.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

namespace murmly {

namespace {

const Logger& log() { return appLogger("triggerkey"); }

// Xlib's defaults end the process on a protocol error or a lost connection. Protocol errors are
// logged and ignored; a lost connection is marked on the display's owner (see onConnectionLost).
int ignoreProtocolError(Display*, XErrorEvent* error) {
  log().error("X11 request failed (error %{public}d, request %{public}d.%{public}d)", error->error_code,
              error->request_code, error->minor_code);
  return 0;
}
// Returning lets Xlib go on to the display's own exit handler, which DisplayConnection sets to
// onConnectionLost.
int ignoreIOError(Display*) { return 0; }

// The handlers apply to the whole process, and XInitThreads has to precede the other Xlib calls
// because displays are used from several threads; so the constructors that lead to Xlib come
// through here first.
void installHandlersOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(ignoreProtocolError);
    XSetIOErrorHandler(ignoreIOError);
  });
}

// Called by Xlib instead of exit() when a connection breaks; `flag` is the owner's broken flag.
void onConnectionLost(Display*, void* flag) { *static_cast<bool*>(flag) = true; }

// Owns one Xlib connection. Xlib keeps a pointer to `broken`, so the object must stay at its
// address: it cannot be copied, and owners that pass it on move only a pointer to it.
struct DisplayConnection {
  Display* display = nullptr;
  bool broken = false;

  explicit DisplayConnection(const std::string& name) {
    installHandlersOnce();
    display = XOpenDisplay(name.empty() ? nullptr : name.c_str());
    if (display != nullptr) XSetIOErrorExitHandler(display, onConnectionLost, &broken);
  }
  ~DisplayConnection() {
    if (display != nullptr) XCloseDisplay(display);
  }
  DisplayConnection(const DisplayConnection&) = delete;
  DisplayConnection& operator=(const DisplayConnection&) = delete;

  bool usable() const { return display != nullptr && !broken; }
};

// The XInput extension's opcode when the server offers XInput 2.0 or later.
std::optional<int> xinput2Opcode(Display* display) {
  int opcode = 0;
  int event = 0;
  int error = 0;
  if (!XQueryExtension(display, "XInputExtension", &opcode, &event, &error)) return std::nullopt;
  int major = 2;
  int minor = 0;
  // Announces that this client speaks 2.0; a server with only XInput 1 answers with an error
  // instead of Success.
  if (XIQueryVersion(display, &major, &minor) != Success) return std::nullopt;
  return opcode;
}

class X11EventTap final : public KeyboardEventTap {
 public:
  X11EventTap(std::unique_ptr<DisplayConnection> connection, int opcode, int ownDevice, std::set<int> fnKeycodes,
              KeyboardEventHandler handler)
      : connection_(std::move(connection)),
        opcode_(opcode),
        ownDevice_(ownDevice),
        fnKeycodes_(std::move(fnKeycodes)),
        handler_(std::move(handler)) {}

  // The source's callback captures `this`, so it is cancelled before the members it uses are
  // destroyed.
  ~X11EventTap() override { source_.cancel(); }

  bool attach(RunLoop& loop) override {
    loop_ = &loop;
    try {
      source_ = loop.addDescriptorSource(ConnectionNumber(connection_->display), DescriptorEvents::readable,
                                         [this](DescriptorEvents events) { onReadable(events); });
    } catch (const std::system_error& error) {
      log().error("Cannot watch the X11 connection: %{public}s", error.what());
      return false;
    }
    return true;
  }

  void setEnabled(bool enabled) override {
    if (!valid()) return;
    Display* display = connection_->display;
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    // When disabling, the mask stays empty, which withdraws the selection on the server.
    if (enabled) {
      XISetMask(bits, XI_RawKeyPress);
      XISetMask(bits, XI_RawKeyRelease);
    }
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof(bits)), bits};
    XISelectEvents(display, DefaultRootWindow(display), &mask, 1);
    // Once the server has the selection, every later key press reaches us. Events that arrive
    // during the round trip wait in Xlib's queue, where the descriptor no longer shows them.
    XSync(display, False);
    // Releases go unseen while the tap is off; a key kept here would later look held, adding its
    // flag to other events and making its next press a repeat.
    if (!enabled) pressed_.clear();
    // The round trip may have revealed a broken connection, so validity is asked again.
    enabled_ = enabled && valid();
    // Posting the drain keeps the handler from being called from within setEnabled.
    if (enabled_ && loop_ != nullptr && XEventsQueued(display, QueuedAlready) > 0) {
      loop_->post([this, alive = std::weak_ptr<int>(alive_)] {
        if (alive.lock()) onReadable(DescriptorEvents::readable);
      });
    }
  }

  bool isEnabled() const override { return enabled_ && valid(); }
  bool isValid() const override { return valid(); }

  void invalidate() override {
    source_.cancel();
    invalidated_ = true;
    enabled_ = false;
  }

 private:
  bool valid() const { return !invalidated_ && connection_->usable(); }

  void onReadable(DescriptorEvents events) {
    if (hasAny(events, DescriptorEvents::hangUp | DescriptorEvents::error)) connection_->broken = true;
    // XPending also reads what has arrived on the socket, so the queue is emptied before waiting
    // on the descriptor again. Validity is checked on each turn because the handler may invalidate
    // the tap or the connection may break.
    while (valid() && XPending(connection_->display) > 0) {
      XEvent event;
      XNextEvent(connection_->display, &event);
      handle(event);
    }
    // A broken connection stays readable; stop watching it (the watchdog notices the tap is
    // no longer valid and recreates it).
    if (!valid()) source_.cancel();
  }

  void handle(XEvent& event) {
    XGenericEventCookie* cookie = &event.xcookie;
    if (cookie->type != GenericEvent || cookie->extension != opcode_) return;
    // Fetches the event's separately allocated data; once this succeeds, XFreeEventData must
    // follow.
    if (!XGetEventData(connection_->display, cookie)) return;
    if (cookie->evtype == XI_RawKeyPress || cookie->evtype == XI_RawKeyRelease) {
      const auto* raw = static_cast<const XIRawEvent*>(cookie->data);
      // `sourceid` names the device the event came from, not the master it is attached to. With no
      // own device found, ownDevice_ is -1 and matches no event.
      deliver(raw->detail, cookie->evtype == XI_RawKeyPress, raw->sourceid == ownDevice_);
    }
    XFreeEventData(connection_->display, cookie);
  }

  void deliver(int x11Keycode, bool press, bool own) {
    const std::uint16_t code = fnKeycodes_.contains(x11Keycode)
                                   ? keycode::function
                                   : keyCodeFromEvdev(static_cast<unsigned>(x11Keycode) - kX11KeycodeOffset);
    // Raw events carry no repeat mark that is used here: a press of a key already in pressed_
    // counts as one. This must be asked before the insert below.
    const bool repeat = press && pressed_.contains(code);
    if (press) {
      pressed_.insert(code);
    } else {
      pressed_.erase(code);
    }
    std::uint64_t flags = 0;
    // Computed after pressed_ is updated, so the flags include this event. Left Shift down gives
    // 0x20000; with both Shifts held, releasing one keeps the bit because the other still supplies
    // it.
    for (const std::uint16_t down : pressed_) flags |= modifierFlagOfKeyCode(down);

    KeyboardEvent keyEvent;
    keyEvent.keyCode = code;
    keyEvent.flags = flags;
    keyEvent.sourceUserData = own ? kSyntheticEventMarker : 0;
    if (keycode::isModifierKey(code)) {
      // A held modifier changes no flags, so its repeats are dropped.
      if (repeat) return;
      keyEvent.type = KeyboardEvent::Type::flagsChanged;
    } else {
      keyEvent.type = press ? KeyboardEvent::Type::keyDown : KeyboardEvent::Type::keyUp;
      keyEvent.isAutorepeat = repeat;
    }
    // The answer cannot be carried out here: the event has reached its window already.
    handler_(keyEvent);
  }

  std::unique_ptr<DisplayConnection> connection_;
  const int opcode_;
  const int ownDevice_;
  const std::set<int> fnKeycodes_;
  KeyboardEventHandler handler_;
  DescriptorSource source_;
  RunLoop* loop_ = nullptr;
  // Expires with the tap, so a drain posted to the loop never outlives it.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  std::set<std::uint16_t> pressed_;
  bool enabled_ = false;
  bool invalidated_ = false;
};

// XF86XK_Fn: the keysym of the Linux KEY_FN code (0x10081000 plus the code).
constexpr KeySym kFnKeysym = 0x100811D0;

// The X11 keycodes that the keymap binds to the Fn keysym.
std::set<int> fnKeycodesOf(Display* display) {
  std::set<int> codes;
  int min = 0;
  int max = 0;
  XDisplayKeycodes(display, &min, &max);
  for (int code = min; code <= max; ++code) {
    if (XkbKeycodeToKeysym(display, static_cast<KeyCode>(code), 0, 0) == kFnKeysym) codes.insert(code);
  }
  return codes;
}

// Returns the id of the last device with exactly this name, or -1 when there is none.
int deviceNamed(Display* display, const std::string& name) {
  int count = 0;
  XIDeviceInfo* devices = XIQueryDevice(display, XIAllDevices, &count);
  int id = -1;
  for (int i = 0; i < count; ++i) {
    if (devices[i].name != nullptr && name == devices[i].name) id = devices[i].deviceid;
  }
  if (devices != nullptr) XIFreeDeviceInfo(devices);
  return id;
}

}  // namespace

struct X11Keyboard::QueryConnection {
  explicit QueryConnection(const std::string& name) : connection(name) {}
  DisplayConnection connection;
  std::set<int> fnKeycodes;
};

X11Keyboard::X11Keyboard(X11KeyboardOptions options) : options_(std::move(options)) { installHandlersOnce(); }

// Defined here because unique_ptr needs the complete QueryConnection to destroy it.
X11Keyboard::~X11Keyboard() = default;

std::unique_ptr<KeyboardEventTap> X11Keyboard::createTap(KeyboardEventHandler handler) {
  auto connection = std::make_unique<DisplayConnection>(options_.displayName);
  if (!connection->usable()) return nullptr;
  const auto opcode = xinput2Opcode(connection->display);
  if (!opcode) return nullptr;
  const int ownDevice = deviceNamed(connection->display, options_.ownEventsDevice);
  if (ownDevice < 0) log().error("No input device \"%{public}s\": our own key events cannot be told apart", options_.ownEventsDevice);
  std::set<int> fnKeycodes = fnKeycodesOf(connection->display);
  return std::make_unique<X11EventTap>(std::move(connection), *opcode, ownDevice, std::move(fnKeycodes),
                                       std::move(handler));
}

// The caller holds mutex_. The connection is opened on first use and replaced once broken, when
// the Fn keycodes are read anew. `lockedModifiers` may be null; otherwise it receives the XKB
// locked modifiers, or 0 if they cannot be read.
bool X11Keyboard::queryKeymap(char (&keys)[32], unsigned* lockedModifiers) {
  if (!query_ || !query_->connection.usable()) {
    query_ = std::make_unique<QueryConnection>(options_.displayName);
    if (!query_->connection.usable()) return false;
    query_->fnKeycodes = fnKeycodesOf(query_->connection.display);
  }
  Display* display = query_->connection.display;
  XQueryKeymap(display, keys);
  if (lockedModifiers != nullptr) {
    XkbStateRec state{};
    *lockedModifiers = XkbGetState(display, XkbUseCoreKbd, &state) == Success ? state.locked_mods : 0;
  }
  // The requests themselves may have broken the connection, leaving `keys` meaningless.
  return query_->connection.usable();
}

bool X11Keyboard::isKeyDown(std::uint16_t keyCode) {
  std::lock_guard lock(mutex_);
  char keys[32] = {};
  if (!queryKeymap(keys, nullptr)) return false;
  // One bit per X11 keycode. Space is stored as 49, Linux code 57, X11 keycode 65: byte 8, bit 1.
  // The bound matters for Fn, whose Linux code 464 gives 472, beyond the 256-bit map.
  const auto isSet = [&keys](unsigned x11) { return x11 < 256 && (keys[x11 / 8] & (1 << (x11 % 8))) != 0; };
  if (keyCode == keycode::function) {
    // Fn is found through the keycodes the keymap binds to it.
    for (const int code : query_->fnKeycodes) {
      if (isSet(static_cast<unsigned>(code))) return true;
    }
  }
  const auto evdev = evdevFromKeyCode(keyCode);
  return evdev && isSet(*evdev + kX11KeycodeOffset);
}

std::uint64_t X11Keyboard::modifierFlags() {
  std::uint64_t flags = 0;
  unsigned locked = 0;
  {
    std::lock_guard lock(mutex_);
    char keys[32] = {};
    if (!queryKeymap(keys, &locked)) return 0;
    // Walks the stored modifier codes 54 to 63. Left Command, 55, becomes Linux code 125 and X11
    // keycode 133: byte 16, bit 5. Caps Lock lies in this range but adds no flag here.
    for (std::uint16_t code = keycode::rightCommand; code <= keycode::function; ++code) {
      const auto evdev = evdevFromKeyCode(code);
      if (!evdev) continue;
      const unsigned x11 = *evdev + kX11KeycodeOffset;
      if (x11 < 256 && (keys[x11 / 8] & (1 << (x11 % 8))) != 0) flags |= modifierFlagOfKeyCode(code);
    }
    for (const int code : query_->fnKeycodes) {
      if ((keys[code / 8] & (1 << (code % 8))) != 0) flags |= eventflags::secondaryFn;
    }
  }
  // Caps Lock counts by its locked state, not by whether the key is held.
  if ((locked & LockMask) != 0) flags |= eventflags::alphaShift;
  return flags;
}

// Needs no lock, as it uses a connection of its own and only the constant options.
bool X11Keyboard::canWatchKeyboard() {
  DisplayConnection connection(options_.displayName);
  return connection.usable() && xinput2Opcode(connection.display).has_value();
}

}  // namespace murmly
