/*
 * Fakes the focused text element and the provider that finds it. A test scripts an element, hands
 * it to a provider, runs the code that uses them and then reads back the texts written and the
 * call counts. A write does not change what observe() answers, so its effect has to be scripted as
 * a later observation. Each object has its own mutex, so a test may look while another thread
 * calls.
 */
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "insertion/AXFocusedTextElementProviding.h"

namespace murmly::testing {

// A scripted focused element: its description, the observations it answers one after another
// (the last one repeats), and the error code its write answers. Thread-safe.
class FakeFocusedTextElement final : public AXFocusedTextElement {
 public:
  FakeFocusedTextElement(AXElementDescription description, std::deque<AXTextObservation> observations,
                         AXErrorCode setResult = 0)
      : description_(std::move(description)), observations_(std::move(observations)), setResult_(setResult) {}

  std::vector<std::string> writtenTexts() const {
    std::lock_guard lock(mutex_);
    return written_;
  }
  int observeCount() const {
    std::lock_guard lock(mutex_);
    return observed_;
  }

  AXElementDescription describe() override {
    std::lock_guard lock(mutex_);
    return description_;
  }
  AXTextObservation observe() override {
    std::lock_guard lock(mutex_);
    ++observed_;
    // With nothing scripted the answer is a default observation, and the call has been counted all
    // the same.
    if (observations_.empty()) return {};
    AXTextObservation next = observations_.front();
    // The last one stays in the queue: with A and B scripted, the calls answer A, B, B and so on.
    if (observations_.size() > 1) observations_.pop_front();
    return next;
  }
  AXErrorCode setSelectedText(const std::string& text) override {
    std::lock_guard lock(mutex_);
    // Recorded whatever setResult_ says, so a test also sees the text of a write that answers an
    // error.
    written_.push_back(text);
    return setResult_;
  }

 private:
  mutable std::mutex mutex_;
  AXElementDescription description_;
  std::deque<AXTextObservation> observations_;
  AXErrorCode setResult_;
  std::vector<std::string> written_;
  int observed_ = 0;
};

// Answers the element it is given (none by default) on every call, and counts the calls.
class FakeAXFocusedTextElementProvider final : public AXFocusedTextElementProviding {
 public:
  explicit FakeAXFocusedTextElementProvider(std::shared_ptr<FakeFocusedTextElement> element = nullptr)
      : element_(std::move(element)) {}

  void setElement(std::shared_ptr<FakeFocusedTextElement> element) {
    std::lock_guard lock(mutex_);
    element_ = std::move(element);
  }
  int callCount() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::shared_ptr<AXFocusedTextElement> focusedElement() override {
    std::lock_guard lock(mutex_);
    ++calls_;
    // The caller gets shared ownership, so an element it holds outlives a later setElement(). A
    // null pointer means that nothing has focus.
    return element_;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<FakeFocusedTextElement> element_;
  int calls_ = 0;
};

}  // namespace murmly::testing
