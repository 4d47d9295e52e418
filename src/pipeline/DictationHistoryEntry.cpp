/*
 * Converts dictation entries to and from the JSON text of the history file. Encoding tolerates bad
 * text bytes, while decoding is strict: the first faulty element throws and no partial list is
 * returned. Both directions share the date helpers, which go through whole microseconds so that a
 * date survives the round trip.
 */
#include "pipeline/DictationHistoryEntry.h"

#include <nlohmann/json.hpp>

#include <cmath>

namespace murmly {
namespace {

// 2001-01-01 00:00:00 UTC in Unix time.
constexpr std::chrono::seconds kReferenceDateFromUnixEpoch{978307200};

// Dates further than this from the reference date do not fit the clock's nanoseconds (about
// 250 years on either side); such a value is damage, not a dictation.
constexpr double kLargestDateSeconds = 8e9;

using Json = nlohmann::json;

// Never returns, so callers can use the checked value straight after the call. The index counts
// from zero, as in "element 2 has no "date"".
[[noreturn]] void fail(std::size_t index, const std::string& what) {
  throw DictationHistoryDecodingError("element " + std::to_string(index) + " " + what);
}

// Checks presence only; a null value counts as present and is left to the caller's type check. The
// reference points into the parsed document and is valid only as long as that lives.
const Json& member(const Json& element, std::size_t index, const char* key) {
  auto found = element.find(key);
  if (found == element.end()) fail(index, std::string("has no \"") + key + "\"");
  return *found;
}

}  // namespace

double secondsSinceReferenceDate(std::chrono::system_clock::time_point date) {
  const auto sinceReference = date.time_since_epoch() - kReferenceDateFromUnixEpoch;
  // The cast drops anything finer than a microsecond, towards zero. 1.5 seconds after the
  // reference becomes 1500000, then 1.5.
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(sinceReference);
  return static_cast<double>(micros.count()) / 1e6;
}

std::chrono::system_clock::time_point dateFromSecondsSinceReferenceDate(double seconds) {
  // Rounds because a decimal fraction is rarely exact in binary and truncation could lose a
  // microsecond: 700000000.123456 gives 700000000123456. The argument must be finite and in range,
  // which decodeDictationHistory() checks beforehand.
  const auto micros = std::chrono::microseconds(std::llround(seconds * 1e6));
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(kReferenceDateFromUnixEpoch + micros));
}

std::string encodeDictationHistory(const std::vector<DictationHistoryEntry>& entries) {
  Json array = Json::array();
  for (const auto& entry : entries) {
    Json element = Json::object();
    element["id"] = entry.id.toString();
    element["date"] = secondsSinceReferenceDate(entry.date);
    element["text"] = entry.text;
    // Leaving the key out keeps an unknown outcome distinct from false.
    if (entry.inserted) element["inserted"] = *entry.inserted;
    array.push_back(std::move(element));
  }
  // Texts may hold ill-formed UTF-8 from a recogniser; write U+FFFD rather than fail the save.
  return array.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::vector<DictationHistoryEntry> decodeDictationHistory(std::string_view json) {
  Json root;
  try {
    root = Json::parse(json);
  } catch (const Json::exception& error) {
    throw DictationHistoryDecodingError(std::string("the file is not JSON: ") + error.what());
  }
  if (!root.is_array()) throw DictationHistoryDecodingError("the top level is not an array");

  std::vector<DictationHistoryEntry> entries;
  entries.reserve(root.size());
  for (std::size_t index = 0; index < root.size(); ++index) {
    const Json& element = root[index];
    if (!element.is_object()) fail(index, "is not an object");

    const Json& id = member(element, index, "id");
    if (!id.is_string()) fail(index, "has an \"id\" that is not a string");
    auto uuid = Uuid::parse(id.get<std::string>());
    if (!uuid) fail(index, "has an \"id\" that is not a UUID: " + id.get<std::string>());

    const Json& date = member(element, index, "date");
    if (!date.is_number()) fail(index, "has a \"date\" that is not a number");
    const double seconds = date.get<double>();
    // The limit leaves room for the epoch shift: 8000000000 + 978307200 is 8978307200 seconds,
    // below the roughly 9223372036 that signed 64-bit nanoseconds can hold.
    if (!std::isfinite(seconds) || std::fabs(seconds) > kLargestDateSeconds) {
      fail(index, "has a \"date\" out of range");
    }

    const Json& text = member(element, index, "text");
    if (!text.is_string()) fail(index, "has a \"text\" that is not a string");

    std::optional<bool> inserted;
    // Looked up directly rather than through member(), because a missing key is allowed here.
    if (auto found = element.find("inserted"); found != element.end() && !found->is_null()) {
      if (!found->is_boolean()) fail(index, "has an \"inserted\" that is not true or false");
      inserted = found->get<bool>();
    }
    entries.push_back({*uuid, dateFromSecondsSinceReferenceDate(seconds), text.get<std::string>(), inserted});
  }
  return entries;
}

}  // namespace murmly
