#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "insertion/AXFocusedTextElementProviding.h"
#include "insertion/AXTextWriting.h"
#include "support/Clock.h"

namespace murmly {

// Replaces the focused element's selection with the text through Accessibility and judges from
// what the element reports before and after whether the text arrived. Holds no mutable state:
// concurrent writes do not interfere inside it.
class FocusedElementAXTextWriter final : public AXTextWriting {
 public:
  // Blocks the calling thread for a duration.
  using BlockingSleep = std::function<void(Duration)>;

  // The pause before a contradicted write is looked at once more: some fields publish their new
  // contents a moment after accepting the write.
  static constexpr Duration kPostWriteSettleDelay = std::chrono::milliseconds(25);

  // The provider must outlive the writer. The default sleep blocks the current thread.
  explicit FocusedElementAXTextWriter(AXFocusedTextElementProviding& provider, BlockingSleep sleep = {});

  AXWriteResult write(const std::string& text) override;

  // secureTextField for the subrole "AXSecureTextField" (tested first), comboBoxRole for the role
  // "AXComboBox", else none.
  static std::optional<AXWriteSkipReason> skipReason(const AXElementDescription& description);
  // The verdict on a write of `insertedLength` UTF-16 units from the observations around it.
  static AXWriteVerdict verdict(const AXTextObservation& before, const AXTextObservation& after,
                                std::int64_t insertedLength);

 private:
  AXFocusedTextElementProviding& provider_;
  Duration postWriteSettleDelay_ = kPostWriteSettleDelay;
  BlockingSleep sleep_;
};

}  // namespace murmly
