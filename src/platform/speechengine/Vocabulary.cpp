#include "platform/speechengine/Vocabulary.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/speechengine/ModelLoadError.h"

namespace murmly {
namespace {

constexpr std::string_view kWordBoundary = "\xE2\x96\x81";  // U+2581
constexpr std::string_view kUnknownText = " \xE2\x81\x87 ";  // " ⁇ "

bool isControl(const std::string& piece) {
  return piece == "<s>" || piece == "</s>" || piece == "<pad>";
}

// <0xNN> -> the byte NN, or -1.
int bytePiece(const std::string& piece) {
  if (piece.size() != 6 || piece.compare(0, 3, "<0x") != 0 || piece[5] != '>') return -1;
  int value = 0;
  for (std::size_t i = 3; i < 5; ++i) {
    const char c = piece[i];
    value <<= 4;
    if (c >= '0' && c <= '9') value |= c - '0';
    else if (c >= 'A' && c <= 'F') value |= c - 'A' + 10;
    else if (c >= 'a' && c <= 'f') value |= c - 'a' + 10;
    else return -1;
  }
  return value;
}

}  // namespace

Vocabulary::Vocabulary(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}

Vocabulary Vocabulary::load(const std::filesystem::path& file) {
  const std::string label = file.filename().string();
  std::ifstream stream(file, std::ios::binary);
  if (!stream) throw ModelLoadError(label + ": file is missing");
  std::stringstream buffer;
  buffer << stream.rdbuf();
  const auto json = nlohmann::json::parse(buffer.str(), nullptr, false);
  if (json.is_discarded() || !json.is_object() || json.empty()) {
    throw ModelLoadError(label + ": not a JSON object of ids to pieces");
  }
  std::vector<std::string> pieces(json.size());
  std::vector<bool> seen(json.size(), false);
  for (const auto& [key, value] : json.items()) {
    std::size_t id = 0;
    bool numeric = !key.empty() && key.size() <= 9 && (key == "0" || key[0] != '0');
    for (char c : key) {
      if (c < '0' || c > '9') numeric = false;
      else id = id * 10 + static_cast<std::size_t>(c - '0');
    }
    if (!numeric || id >= pieces.size() || seen[id]) {
      throw ModelLoadError(label + ": id \"" + key + "\" is not one of 0.." +
                           std::to_string(pieces.size() - 1));
    }
    if (!value.is_string()) throw ModelLoadError(label + ": piece of id " + key + " is not a string");
    pieces[id] = value.get<std::string>();
    seen[id] = true;
  }
  return Vocabulary(std::move(pieces));
}

std::string Vocabulary::decode(std::span<const std::size_t> ids) const {
  std::string text;
  for (const auto id : ids) {
    if (id >= pieces_.size()) continue;
    const auto& piece = pieces_[id];
    if (const int byte = bytePiece(piece); byte >= 0) {
      text.push_back(static_cast<char>(byte));
    } else if (piece == "<unk>") {
      text += kUnknownText;
    } else if (!isControl(piece)) {
      for (std::size_t pos = 0; pos < piece.size();) {
        if (piece.compare(pos, kWordBoundary.size(), kWordBoundary) == 0) {
          text.push_back(' ');
          pos += kWordBoundary.size();
        } else {
          text.push_back(piece[pos++]);
        }
      }
    }
  }
  if (!text.empty() && text.front() == ' ') text.erase(0, 1);
  return text;
}

}  // namespace murmly
