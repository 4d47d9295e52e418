/*
 * Presents the X11 clipboard as a pasteboard of typed items. The clipboard holds one set of
 * targets, so a snapshot has at most one item, and restoring puts that item's targets back in a
 * single replacement. Without a connection, reads come back empty, the change count is 0 and
 * replacements give none.
 */
#include "insertion/system/SystemPasteboard.h"

#include "platform/x11/X11Clipboard.h"

namespace murmly {
namespace {

// The targets plain text is served under: the MIME name and the ICCCM name toolkits ask for.
constexpr const char* kUtf8StringTarget = "UTF8_STRING";
constexpr const char* kPlainTextTarget = "text/plain";
// Markers of contents a clipboard history should not keep, and the hint Linux managers read.
constexpr const char* kTransientMarker = "org.nspasteboard.TransientType";
constexpr const char* kConcealedMarker = "org.nspasteboard.ConcealedType";
constexpr const char* kPasswordManagerHint = "x-kde-passwordManagerHint";

PasteboardData bytesOf(const std::string& text) { return PasteboardData(text.begin(), text.end()); }

}  // namespace

SystemPasteboard::SystemPasteboard(std::shared_ptr<X11Clipboard> clipboard) : clipboard_(std::move(clipboard)) {}

PasteboardSnapshot SystemPasteboard::snapshot() {
  PasteboardSnapshot result;
  if (!clipboard_) return result;
  auto contents = clipboard_->read();
  // An empty clipboard gives no items instead of one empty item; restore turns such a list back
  // into empty contents.
  if (!contents.empty()) result.items.push_back(PasteboardItemSnapshot{std::move(contents)});
  result.changeCount = clipboard_->changeCount();
  return result;
}

std::int64_t SystemPasteboard::changeCount() { return clipboard_ ? clipboard_->changeCount() : 0; }

std::optional<std::string> SystemPasteboard::string(const PasteboardType& type) {
  if (!clipboard_) return std::nullopt;
  auto data = clipboard_->read(type);
  // Owners that serve plain text only as UTF8_STRING are still read this way; other types get no
  // second try.
  if (!data && type == kPlainTextPasteboardType) data = clipboard_->read(kUtf8StringTarget);
  if (!data) return std::nullopt;
  return std::string(data->begin(), data->end());
}

std::optional<std::int64_t> SystemPasteboard::restore(const std::vector<PasteboardItemSnapshot>& items) {
  if (!clipboard_) return std::nullopt;
  // Takes the first item only, which is as many as snapshot makes.
  return clipboard_->replace(items.empty() ? X11Clipboard::Contents{} : items.front().typedData);
}

std::optional<std::int64_t> SystemPasteboard::write(const std::string& text,
                                                    const std::map<PasteboardType, std::string>& extraTypes) {
  if (!clipboard_) return std::nullopt;
  X11Clipboard::Contents contents;
  for (const auto& [type, value] : extraTypes) contents[type] = bytesOf(value);
  // Either marker is enough, and its value does not matter: only the presence of the type is
  // checked.
  if (extraTypes.count(kTransientMarker) || extraTypes.count(kConcealedMarker)) {
    contents[kPasswordManagerHint] = bytesOf("secret");
  }
  const PasteboardData plain = bytesOf(text);
  // Set after the extra types, so an entry of the same name among them gives way to the text.
  contents[std::string(kPlainTextPasteboardType)] = plain;
  contents[kUtf8StringTarget] = plain;
  contents[kPlainTextTarget] = plain;
  return clipboard_->replace(std::move(contents));
}

}  // namespace murmly
