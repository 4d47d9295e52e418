#pragma once

#include <memory>

#include "insertion/PasteboardReading.h"
#include "insertion/PasteboardWriting.h"

namespace murmly {

class X11Clipboard;

// The general pasteboard on Linux: the X11 CLIPBOARD selection. Types are the selection's target
// names ("text/plain;charset=utf-8", "UTF8_STRING", "image/png", "org.nspasteboard.source", ...),
// stored and served as they are. X11 holds one item: a snapshot has at most one, and a restore
// serves the first item's types. Plain text is written under the UTF-8 text targets every
// toolkit asks for; a write marked transient also carries "x-kde-passwordManagerHint" = "secret",
// the hint Linux clipboard managers honour by not recording it.
// With no clipboard (no display) reads answer empty and writes answer none. Any thread.
class SystemPasteboard final : public PasteboardReading, public PasteboardWriting {
 public:
  // `clipboard` may be shared between instances (one connection for the process); null: none.
  explicit SystemPasteboard(std::shared_ptr<X11Clipboard> clipboard);

  PasteboardSnapshot snapshot() override;
  std::int64_t changeCount() override;
  std::optional<std::string> string(const PasteboardType& type) override;
  std::optional<std::int64_t> restore(const std::vector<PasteboardItemSnapshot>& items) override;
  std::optional<std::int64_t> write(const std::string& text,
                                    const std::map<PasteboardType, std::string>& extraTypes) override;

 private:
  std::shared_ptr<X11Clipboard> clipboard_;
};

}  // namespace murmly
