/*
 * Sends key events through XTest, and types characters that have no unshifted key by placing them
 * for a while on key codes the keymap leaves empty. The constructor collects those codes, type()
 * maps and stamps them, and a background thread empties them once typing has paused for
 * kSpareKeyRestoreDelay. mutex_ covers the display and the spare-key maps, so callers and that
 * thread take turns. Calls that send events finish with XSync, so the server has processed them on
 * return.
 */
#include "platform/x11/X11KeyInjector.h"

#include <pthread.h>

#include <algorithm>

#include "platform/x11/X11Connection.h"

// X11 headers last: they define macros (None, Status, Bool) that break other headers.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace murmly {
namespace {

Display* displayOf(const std::unique_ptr<X11Connection>& connection) {
  return static_cast<Display*>(connection->handle());
}

struct ModifierKeys {
  X11KeyInjector::Modifier modifier;
  KeySym press;                 // the key pressed to hold it
  // Right-hand and Meta keys belong here too: releasing alt has to lift a held Meta_R as well.
  std::vector<KeySym> all;      // every key that holds it
};

const std::vector<ModifierKeys>& modifierKeys() {
  static const std::vector<ModifierKeys> keys = {
      {X11KeyInjector::Modifier::shift, XK_Shift_L, {XK_Shift_L, XK_Shift_R}},
      {X11KeyInjector::Modifier::control, XK_Control_L, {XK_Control_L, XK_Control_R}},
      {X11KeyInjector::Modifier::alt, XK_Alt_L, {XK_Alt_L, XK_Alt_R, XK_Meta_L, XK_Meta_R}},
  };
  return keys;
}

// The server reports one bit per key code, 256 in all: code 50 is bit 2 of byte 6.
bool isDown(const char keys[32], KeyCode code) { return (keys[code / 8] >> (code % 8)) & 1; }

// The keysym X uses for a code point: Latin-1 as itself, the rest with the Unicode flag; line
// feed and tab as the keys that type them.
KeySym keysymOf(char32_t codePoint) {
  if (codePoint == U'\n' || codePoint == U'\r') return XK_Return;
  if (codePoint == U'\t') return XK_Tab;
  // Code points from 0x7F to 0x9F lie outside both ranges and take the flagged form below, as
  // U+20AC does: 0x010020AC.
  if ((codePoint >= 0x20 && codePoint <= 0x7E) || (codePoint >= 0xA0 && codePoint <= 0xFF)) return codePoint;
  return 0x01000000 | codePoint;
}

}  // namespace

std::shared_ptr<X11KeyInjector> X11KeyInjector::open() {
  auto connection = X11Connection::open();
  if (!connection) return nullptr;
  Display* display = displayOf(connection);
  int eventBase = 0, errorBase = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(display, &eventBase, &errorBase, &major, &minor)) return nullptr;
  // Our events go through even while another client grabs the server.
  XTestGrabControl(display, True);
  return std::shared_ptr<X11KeyInjector>(new X11KeyInjector(std::move(connection)));
}

X11KeyInjector::X11KeyInjector(std::unique_ptr<X11Connection> connection) : connection_(std::move(connection)) {
  Display* display = displayOf(connection_);
  int minCode = 0, maxCode = 0;
  XDisplayKeycodes(display, &minCode, &maxCode);
  int perCode = 0;
  KeySym* map = XGetKeyboardMapping(display, static_cast<KeyCode>(minCode), maxCode - minCode + 1, &perCode);
  if (map) {
    // Highest codes first: they are the least likely to be bound to anything by a desktop.
    for (int code = maxCode; code >= minCode; --code) {
      // The map holds perCode keysyms for each code from minCode on: with minCode 8 and perCode 7,
      // code 10 starts at index 14. A single keysym among them keeps the code from being a spare.
      const KeySym* syms = map + (code - minCode) * perCode;
      if (std::all_of(syms, syms + perCode, [](KeySym sym) { return sym == NoSymbol; })) {
        spareKeyCodes_.push_back(static_cast<std::uint8_t>(code));
      }
    }
    XFree(map);
  }
  // Started last, because the thread uses the mutex, the maps and the connection straight away.
  restorer_ = std::jthread([this](std::stop_token stop) { restoreSparesWhenQuiet(stop); });
}

X11KeyInjector::~X11KeyInjector() {
  // The thread needs mutex_ to leave its wait, so joining with the lock held would deadlock. The
  // spares are then emptied without waiting out the delay, since the mapping belongs to the server
  // and would outlive this connection.
  restorer_.request_stop();
  restorer_.join();
  std::lock_guard lock(mutex_);
  restoreSpares();
}

bool X11KeyInjector::key(Keysym keysym, bool down) {
  std::lock_guard lock(mutex_);
  Display* display = displayOf(connection_);
  const KeyCode code = XKeysymToKeycode(display, keysym);
  if (code == 0) return false;
  XTestFakeKeyEvent(display, code, down ? True : False, CurrentTime);
  XSync(display, False);
  return true;
}

bool X11KeyInjector::setModifiers(std::uint8_t modifiers) {
  std::lock_guard lock(mutex_);
  Display* display = displayOf(connection_);
  char keys[32] = {};
  // One snapshot serves the whole loop. With shift and alt wanted (mask 5) while Shift_R and
  // Control_L are down, Shift_R already counts as shift, Control_L is released and Alt_L is
  // pressed.
  XQueryKeymap(display, keys);
  bool ok = true;
  for (const ModifierKeys& entry : modifierKeys()) {
    const bool wanted = modifiers & static_cast<std::uint8_t>(entry.modifier);
    bool held = false;
    for (KeySym sym : entry.all) {
      const KeyCode code = XKeysymToKeycode(display, sym);
      if (code == 0 || !isDown(keys, code)) continue;
      if (wanted) {
        held = true;
      } else {
        XTestFakeKeyEvent(display, code, False, CurrentTime);
      }
    }
    if (wanted && !held) {
      const KeyCode code = XKeysymToKeycode(display, entry.press);
      // A modifier without a key makes the result false, but the remaining ones are still set.
      if (code == 0) ok = false;
      else XTestFakeKeyEvent(display, code, True, CurrentTime);
    }
  }
  XSync(display, False);
  return ok;
}

std::uint8_t X11KeyInjector::heldModifiers() {
  std::lock_guard lock(mutex_);
  Display* display = displayOf(connection_);
  char keys[32] = {};
  XQueryKeymap(display, keys);
  std::uint8_t held = 0;
  for (const ModifierKeys& entry : modifierKeys()) {
    for (KeySym sym : entry.all) {
      const KeyCode code = XKeysymToKeycode(display, sym);
      if (code != 0 && isDown(keys, code)) held |= static_cast<std::uint8_t>(entry.modifier);
    }
  }
  return held;
}

bool X11KeyInjector::type(const std::u32string& codePoints) {
  std::lock_guard lock(mutex_);
  Display* display = displayOf(connection_);
  bool ok = true;
  for (char32_t codePoint : codePoints) {
    const KeySym sym = keysymOf(codePoint);
    KeyCode code = XKeysymToKeycode(display, sym);
    // A key that needs Shift or another level to give this keysym would type something else.
    if (code != 0 && XkbKeycodeToKeysym(display, code, 0, 0) != sym) code = 0;
    if (code == 0) {
      // A character already on a spare keeps its code, which saves a mapping change and a second
      // spare.
      auto inUse = std::find_if(sparesInUse_.begin(), sparesInUse_.end(), [&](auto& entry) { return entry.second == sym; });
      if (inUse != sparesInUse_.end()) {
        code = inUse->first;
      } else if (!spareKeyCodes_.empty()) {
        // A free spare, else the one used longest ago.
        std::uint8_t chosen = 0;
        auto free = std::find_if(spareKeyCodes_.begin(), spareKeyCodes_.end(),
                                 [&](std::uint8_t spare) { return !sparesInUse_.count(spare); });
        if (free != spareKeyCodes_.end()) {
          chosen = *free;
        } else {
          // All spares are in use here, and each got a stamp when it was typed, so lastUse_ is not
          // empty. With two spares, typing A, B, A, C, none of them on the keyboard, leaves stamp
          // 3 on A and 2 on B, so C takes over B's code.
          chosen = std::min_element(lastUse_.begin(), lastUse_.end(),
                                    [](auto& a, auto& b) { return a.second < b.second; })->first;
        }
        // The same keysym without and with Shift, so a Shift held meanwhile does not change the
        // character.
        KeySym both[2] = {sym, sym};
        XChangeKeyboardMapping(display, chosen, 2, both, 1);
        // The key event below gives this character only once the mapping is in place, so the
        // change is completed first.
        XSync(display, False);
        sparesInUse_[chosen] = sym;
        code = chosen;
      }
    }
    // Neither a key nor a spare: the character is skipped and the rest is still typed.
    if (code == 0) {
      ok = false;
      continue;
    }
    // Ordinary keys get no stamp, so lastUse_ holds only codes that may be remapped.
    if (sparesInUse_.count(code)) lastUse_[code] = ++useStamp_;
    XTestFakeKeyEvent(display, code, True, CurrentTime);
    XTestFakeKeyEvent(display, code, False, CurrentTime);
    XSync(display, False);
  }
  // The delay counts from the end of the text; the notify wakes the restorer if it was waiting for
  // a first spare.
  lastTyped_ = std::chrono::steady_clock::now();
  quiet_.notify_all();
  return ok;
}

// The caller holds mutex_. The codes stay in spareKeyCodes_, so later text can use them again.
void X11KeyInjector::restoreSpares() {
  if (sparesInUse_.empty()) return;
  Display* display = displayOf(connection_);
  for (const auto& [code, sym] : sparesInUse_) {
    KeySym empty[2] = {NoSymbol, NoSymbol};
    XChangeKeyboardMapping(display, code, 2, empty, 1);
  }
  XSync(display, False);
  sparesInUse_.clear();
  lastUse_.clear();
}

void X11KeyInjector::restoreSparesWhenQuiet(std::stop_token stop) {
  pthread_setname_np(pthread_self(), "murmly.x11.keys");
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    if (sparesInUse_.empty()) {
      quiet_.wait(lock, stop, [&] { return !sparesInUse_.empty(); });
      continue;
    }
    const auto due = lastTyped_ + kSpareKeyRestoreDelay;
    if (std::chrono::steady_clock::now() >= due) {
      restoreSpares();
      continue;
    }
    // The wait gives up mutex_, so typing can go on, and it ends only at `due` or on a stop. With
    // text typed at 0 and 300 ms, the thread wakes at 500, finds `due` moved to 800 and waits
    // again.
    quiet_.wait_until(lock, stop, due, [] { return false; });
  }
}

}  // namespace murmly
