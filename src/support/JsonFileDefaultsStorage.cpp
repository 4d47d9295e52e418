/*
 * Turns defaults values into JSON text and back, and carries them between memory and one file.
 * load() decodes the file and puts the top-level entries it cannot decode into keptJson_ as text;
 * save() merges that text with the values it is given and replaces the file. load() has to run
 * before the first save(), which otherwise knows nothing of kept entries or of a file that cannot
 * be used. Such a file goes to setAside(), and a failed rename there clears saveAllowed_, which
 * blocks later saves.
 */
#include "support/JsonFileDefaultsStorage.h"

#include "support/AtomicFile.h"
#include "support/Base64.h"
#include "support/Error.h"
#include "support/Folders.h"
#include "support/Logger.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>
#include <optional>

namespace murmly {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kDataMember = "$data";
constexpr std::string_view kDoubleMember = "$double";

const Logger& log() { return appLogger("defaults"); }

// Asks the value for each type in turn and recurses into arrays and dictionaries. A value that
// answers to none becomes null, which decodeValue() refuses.
Json encodeValue(const DefaultsValue& value) {
  if (const bool* b = value.boolValue()) return *b;
  if (const auto* i = value.integerValue()) return *i;
  if (const double* d = value.doubleValue()) {
    // nlohmann would dump a NaN or an infinity as null and the number would be lost, so these go
    // out as a tagged object instead.
    if (std::isnan(*d)) return Json{{std::string(kDoubleMember), "nan"}};
    if (std::isinf(*d)) return Json{{std::string(kDoubleMember), *d > 0 ? "inf" : "-inf"}};
    return *d;  // nlohmann writes integral doubles as "1.0"
  }
  if (const auto* s = value.stringValue()) return *s;
  if (const auto* data = value.dataValue()) return Json{{std::string(kDataMember), base64Encode(*data)}};
  if (const auto* array = value.arrayValue()) {
    Json out = Json::array();
    for (const auto& element : *array) out.push_back(encodeValue(element));
    return out;
  }
  if (const auto* dictionary = value.dictionaryValue()) {
    Json out = Json::object();
    for (const auto& [key, element] : *dictionary) out[key] = encodeValue(element);
    return out;
  }
  return nullptr;
}

// None when the JSON has a shape the defaults cannot hold.
std::optional<DefaultsValue> decodeValue(const Json& json) {
  switch (json.type()) {
    case Json::value_t::boolean: return DefaultsValue(json.get<bool>());
    case Json::value_t::number_integer: return DefaultsValue(json.get<std::int64_t>());
    // The parser gives non-negative integers this type, so an ordinary 5 arrives here.
    // 9223372036854775807 still fits the signed type; 9223372036854775808 is refused rather than
    // wrapped to a negative number.
    case Json::value_t::number_unsigned: {
      const auto u = json.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
      return DefaultsValue(static_cast<std::int64_t>(u));
    }
    case Json::value_t::number_float: return DefaultsValue(json.get<double>());
    case Json::value_t::string: return DefaultsValue(json.get<std::string>());
    case Json::value_t::array: {
      DefaultsValue::Array array;
      array.reserve(json.size());
      for (const auto& element : json) {
        auto decoded = decodeValue(element);
        // One element that cannot be held refuses the whole array, and dictionaries do the same,
        // so load() keeps the complete top-level entry instead of a version with a gap.
        if (!decoded) return std::nullopt;
        array.push_back(std::move(*decoded));
      }
      return DefaultsValue(std::move(array));
    }
    case Json::value_t::object: {
      // Only a lone member can be a tag. Text that does not decode falls through to the plain
      // dictionary below: {"$double": "1.5"} becomes a dictionary holding the string "1.5".
      if (json.size() == 1) {
        const auto first = json.begin();
        const std::string& member = first.key();
        const Json& inner = first.value();
        if (member == kDataMember && inner.is_string()) {
          if (auto data = base64Decode(inner.get_ref<const std::string&>())) return DefaultsValue(std::move(*data));
        }
        if (member == kDoubleMember && inner.is_string()) {
          const auto& text = inner.get_ref<const std::string&>();
          if (text == "nan") return DefaultsValue(std::numeric_limits<double>::quiet_NaN());
          if (text == "inf") return DefaultsValue(std::numeric_limits<double>::infinity());
          if (text == "-inf") return DefaultsValue(-std::numeric_limits<double>::infinity());
        }
      }
      DefaultsValue::Dictionary dictionary;
      for (auto it = json.begin(); it != json.end(); ++it) {
        auto decoded = decodeValue(it.value());
        if (!decoded) return std::nullopt;
        dictionary.emplace(it.key(), std::move(*decoded));
      }
      return DefaultsValue(std::move(dictionary));
    }
    default: return std::nullopt;  // null, binary, discarded
  }
}

std::string utcStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char buffer[32];
  // With a four-digit year the stamp takes 16 characters, so it fits the buffer along with its
  // terminator.
  const std::size_t n = std::strftime(buffer, sizeof buffer, "%Y%m%dT%H%M%SZ", &utc);
  return std::string(buffer, n);
}

}  // namespace

JsonFileDefaultsStorage::JsonFileDefaultsStorage(std::filesystem::path file) : file_(std::move(file)) {}

std::string JsonFileDefaultsStorage::encode(const DefaultsValue::Dictionary& values,
                                            const std::map<std::string, std::string>& keptJson) {
  Json root = Json::object();
  // Kept entries go in first so that a value under the same key replaces them. The text load()
  // stored came from dump() and parses again; malformed text from another caller throws.
  for (const auto& [key, json] : keptJson) root[key] = Json::parse(json);
  for (const auto& [key, value] : values) root[key] = encodeValue(value);
  // Invalid UTF-8 in a string is written as U+FFFD rather than failing the whole save.
  return root.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

DefaultsValue::Dictionary JsonFileDefaultsStorage::load() {
  // A repeated load() must not carry over entries from the previous content. saveAllowed_ is not
  // reset here, so a refusal to save outlasts a new load.
  keptJson_.clear();
  std::optional<std::string> content;
  try {
    content = readFile(file_);
  } catch (const std::exception& error) {
    setAside("it could not be read (" + localizedDescription(error) + ")");
    return {};
  }
  // No content without an exception is not a failure: the store starts empty and nothing is set
  // aside.
  if (!content) return {};

  Json root;
  try {
    root = Json::parse(*content);
  } catch (const Json::exception& error) {
    setAside(std::string("it is not valid JSON (") + error.what() + ")");
    return {};
  }
  if (!root.is_object()) {
    setAside(std::string("it holds a JSON ") + root.type_name() + ", not an object");
    return {};
  }
  DefaultsValue::Dictionary values;
  for (auto it = root.begin(); it != root.end(); ++it) {
    if (auto decoded = decodeValue(it.value())) {
      values.emplace(it.key(), std::move(*decoded));
    } else {
      // For example, an entry whose value is null is stored as the text "null" under its key, and
      // encode() writes it back.
      keptJson_.emplace(it.key(), it.value().dump());
    }
  }
  return values;
}

void JsonFileDefaultsStorage::save(const DefaultsValue::Dictionary& values, const std::string& changedKey) {
  // Needed above all when a key is removed: it is then absent from values, and the kept text would
  // bring the old entry back into the file.
  keptJson_.erase(changedKey);
  if (!saveAllowed_) {
    log().error("Not saving the user defaults to %{public}s: the unreadable file there was not moved aside",
                file_.string());
    return;
  }
  try {
    if (auto error = Folders::ensureDirectory(file_.parent_path())) {
      log().error("Could not save the user defaults: %{public}s", *error);
      return;
    }
    // Encoding sits inside the try as well, so an exception from it is logged like a failed write.
    // Callers get no sign that a save failed.
    writeFileAtomically(file_, encode(values, keptJson_));
  } catch (const std::exception& error) {
    log().error("Could not save the user defaults: %{public}s", localizedDescription(error));
  }
}

void JsonFileDefaultsStorage::setAside(const std::string& reason) {
  const std::string base = file_.string() + ".corrupt-" + utcStamp();
  std::filesystem::path aside = base;
  std::error_code ignored;
  // A name already taken gets a suffix, so a second failure within the same second goes to "-2", a
  // third to "-3", up to "-99".
  for (int n = 2; std::filesystem::exists(aside, ignored) && n < 100; ++n) aside = base + "-" + std::to_string(n);
  if (std::rename(file_.c_str(), aside.c_str()) == 0) {
    log().error("The user defaults file %{public}s was not loaded because %{public}s; it was moved to %{public}s",
                file_.string(), reason, aside.string());
    return;
  }
  // Taken before anything else runs, since later library calls may change errno.
  const int error = errno;
  // load() still returns an empty dictionary, so a later save would replace the file left in place
  // with almost nothing.
  saveAllowed_ = false;
  log().error(
      "The user defaults file %{public}s was not loaded because %{public}s, and could not be moved aside "
      "(%{public}s); settings will not be saved",
      file_.string(), reason, std::strerror(error));
}

}  // namespace murmly
