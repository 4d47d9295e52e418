#pragma once

#include "support/DefaultsStorage.h"

#include <filesystem>
#include <map>
#include <string>

namespace murmly {

// Keeps the user defaults in one JSON object file (Folders::defaultsFile() for the standard
// store). Encoding: a Bool as true/false, an integer as a JSON integer, a double always as a
// JSON number with a fraction or exponent (1.0 stays a double when read back; NaN and the
// infinities, which JSON lacks, as {"$double": "nan" | "inf" | "-inf"}), data as
// {"$data": "<base64>"}, arrays and dictionaries natively. A JSON object with exactly one member
// "$data" (or "$double") holding such a string therefore reads as data (or a double).
//
// Every save replaces the file atomically, creating its folder when missing. Top-level entries
// whose JSON this store cannot represent (null, integers beyond 64 bits, ...) are kept as they
// are and written back until the program sets or removes their key.
//
// A file that cannot be read or is not a JSON object is never emptied or overwritten: the
// failure is logged (category "defaults", error level) and the file is renamed aside to
// "defaults.json.corrupt-<UTC time as YYYYMMDDTHHMMSSZ>"; the store then starts empty. When even
// the rename fails, saving is refused (and logged) for the life of the store.
// Not thread-safe on its own: UserDefaults serialises the calls.
class JsonFileDefaultsStorage final : public DefaultsStorage {
 public:
  explicit JsonFileDefaultsStorage(std::filesystem::path file);

  DefaultsValue::Dictionary load() override;
  void save(const DefaultsValue::Dictionary& values, const std::string& changedKey) override;

  const std::filesystem::path& file() const { return file_; }

  // The file's content for these values; the one JSON encoding of the store.
  static std::string encode(const DefaultsValue::Dictionary& values,
                            const std::map<std::string, std::string>& keptJson = {});

 private:
  void setAside(const std::string& reason);

  std::filesystem::path file_;
  std::map<std::string, std::string> keptJson_;  // key -> the entry's JSON text, as found
  bool saveAllowed_ = true;
};

}  // namespace murmly
