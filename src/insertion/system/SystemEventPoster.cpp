/*
 * Turns neutral key codes, modifier flags and UTF-16 strings into calls on the X11 key injector.
 * The poster itself holds just the shared injector and checks it for null before use. Key posts
 * first bring the modifiers to the wanted set and then press or release the key, while strings
 * skip the key table and are typed as code points.
 */
#include "insertion/system/SystemEventPoster.h"

#include <array>
#include <optional>

#include "platform/x11/X11KeyInjector.h"

namespace murmly {
namespace {

using Modifier = X11KeyInjector::Modifier;
using Keysym = X11KeyInjector::Keysym;

// The neutral virtual key codes (the ANSI layout's) and the X keysyms of their keys.
std::optional<Keysym> keysymOf(VirtualKeyCode key) {
  // Printable ASCII characters are their own X keysyms, so they are written as characters, and the
  // other keys by number. A code that is absent here makes the post fail before a modifier is
  // touched. Adding an entry means raising the 52 as well, or the table does not compile.
  static constexpr std::array<std::pair<VirtualKeyCode, Keysym>, 52> kKeys = {{
      {0, 'a'},  {1, 's'},  {2, 'd'},  {3, 'f'},  {4, 'h'},  {5, 'g'},  {6, 'z'},  {7, 'x'},  {8, 'c'},
      {9, 'v'},  {11, 'b'}, {12, 'q'}, {13, 'w'}, {14, 'e'}, {15, 'r'}, {16, 'y'}, {17, 't'}, {18, '1'},
      {19, '2'}, {20, '3'}, {21, '4'}, {22, '6'}, {23, '5'}, {24, '='}, {25, '9'}, {26, '7'}, {27, '-'},
      {28, '8'}, {29, '0'}, {30, ']'}, {31, 'o'}, {32, 'u'}, {33, '['}, {34, 'i'}, {35, 'p'}, {37, 'l'},
      {38, 'j'}, {39, '\''}, {40, 'k'}, {41, ';'}, {42, '\\'}, {43, ','}, {44, '/'}, {45, 'n'}, {46, 'm'},
      {47, '.'}, {50, '`'},
      {36, 0xff0d},  // Return
      {48, 0xff09},  // Tab
      {49, ' '},
      {51, 0xff08},  // Delete (BackSpace)
      {53, 0xff1b},  // Escape
  }};
  for (const auto& [code, sym] : kKeys) {
    if (code == key) return sym;
  }
  return std::nullopt;
}

std::uint8_t modifiersOf(EventFlags flags) {
  std::uint8_t modifiers = 0;
  if (flags & kShiftFlag) modifiers |= static_cast<std::uint8_t>(Modifier::shift);
  // Command and Control share one bit, so either of them or both together give the same result.
  if (flags & (kControlFlag | kCommandFlag)) modifiers |= static_cast<std::uint8_t>(Modifier::control);
  if (flags & kOptionFlag) modifiers |= static_cast<std::uint8_t>(Modifier::alt);
  return modifiers;
}

std::u32string codePointsOf(const std::u16string& units) {
  std::u32string result;
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t unit = units[i];
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      // For the pair D83D DE00 this is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600; the extra step
      // below skips the low half just used.
      result.push_back(0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else if (unit < 0xD800 || unit > 0xDFFF) {
      result.push_back(unit);
    } else {
      result.push_back(0xFFFD);  // a lone surrogate
    }
  }
  return result;
}

}  // namespace

SystemEventPoster::SystemEventPoster(std::shared_ptr<X11KeyInjector> injector) : injector_(std::move(injector)) {}

bool SystemEventPoster::postKeyDown(VirtualKeyCode key, EventFlags flags) {
  const auto sym = keysymOf(key);
  if (!injector_ || !sym) return false;
  // Modifiers go first, so that the key arrives with them held; the answer is that of the key
  // alone.
  injector_->setModifiers(modifiersOf(flags));
  return injector_->key(*sym, true);
}

bool SystemEventPoster::postKeyUp(VirtualKeyCode key, EventFlags flags) {
  const auto sym = keysymOf(key);
  if (!injector_ || !sym) return false;
  // Applied before the release: with flags 0 the modifiers go up first and then the key, while
  // flags passed here stay held afterwards.
  injector_->setModifiers(modifiersOf(flags));
  return injector_->key(*sym, false);
}

bool SystemEventPoster::postFlagsChanged(EventFlags flags) {
  return injector_ && injector_->setModifiers(modifiersOf(flags));
}

bool SystemEventPoster::postUnicodeString(const std::u16string& units, bool keyDown) {
  if (!injector_) return false;
  if (!keyDown) return true;
  return injector_->type(codePointsOf(units));
}

EventFlags SystemEventPoster::heldModifierFlags() {
  if (!injector_) return 0;
  const std::uint8_t held = injector_->heldModifiers();
  EventFlags flags = 0;
  if (held & static_cast<std::uint8_t>(Modifier::shift)) flags |= kShiftFlag;
  // Held Control is reported as kControlFlag and never as kCommandFlag, so Command does not
  // survive a round trip through modifiersOf.
  if (held & static_cast<std::uint8_t>(Modifier::control)) flags |= kControlFlag;
  if (held & static_cast<std::uint8_t>(Modifier::alt)) flags |= kOptionFlag;
  return flags;
}

}  // namespace murmly
