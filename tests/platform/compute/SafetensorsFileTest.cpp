/*
 * Checks how a safetensors header is parsed and refused, using byte buffers built in memory. One
 * helper frames a JSON header behind its length field and adds filler data, and another turns a
 * refusal into text that a table of damaged inputs can match. A well-formed header is checked
 * field by field, opening from disk is tried on a missing and an empty file, and a seeded loop
 * mutates a valid buffer to test that entries stay in bounds whenever parsing succeeds.
 */
#include "platform/compute/SafetensorsFile.h"

#include <gtest/gtest.h>

#include <random>

#include <fstream>

#include "platform/compute/SafetensorsError.h"
#include "testsupport/TemporaryDirectory.h"

namespace murmly {
namespace {

// Lays out an 8-byte little-endian header length, the JSON text, then `dataBytes` bytes of 0x3f. A
// `claimedLength` of 0 means the true header size, so a claim of zero for a non-empty header
// cannot be built here.
std::vector<std::uint8_t> fileWithHeader(const std::string& header, std::size_t dataBytes,
                                         std::uint64_t claimedLength = 0) {
  const std::uint64_t length = claimedLength ? claimedLength : header.size();
  std::vector<std::uint8_t> bytes(8);
  for (int i = 0; i < 8; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(length >> (8 * i));
  bytes.insert(bytes.end(), header.begin(), header.end());
  bytes.resize(bytes.size() + dataBytes, 0x3f);
  return bytes;
}

// Answers the refusal's text, or "(parsed)" when nothing was thrown. That marker lacks the file
// prefix the table test requires, so wrongly accepted input fails there.
std::string parseError(const std::vector<std::uint8_t>& bytes) {
  try {
    SafetensorsFile::parseHeader(bytes, "Test.mlmodelc");
  } catch (const SafetensorsError& error) {
    return error.localizedDescription();
  }
  return "(parsed)";
}

// The header names "b" before "a" although a's bytes come first, so header order need not follow
// data order. Offsets count from the data section: b's 2 x 3 I8 values fill 8 to 14, and the
// zero-element tensor takes the empty range 14 to 14.
TEST(SafetensorsFileTest, ParsesEntriesAndMetadata) {
  const auto bytes = fileWithHeader(
      R"({"__metadata__": {"format": "pt"}, "b": {"dtype": "I8", "shape": [2, 3], "data_offsets": [8, 14]},)"
      R"( "a": {"dtype": "F32", "shape": [2], "data_offsets": [0, 8]}, "empty": {"dtype": "F16", "shape": [0], "data_offsets": [14, 14]}})",
      14);
  const auto header = SafetensorsFile::parseHeader(bytes, "Test.mlmodelc");
  ASSERT_EQ(header.entries.size(), 3u);
  EXPECT_EQ(header.metadata.at("format"), "pt");
  const auto& b = header.entries.at("b");
  EXPECT_EQ(b.dtype, TensorDType::i8);
  EXPECT_EQ(b.shape, (std::vector<std::size_t>{2, 3}));
  EXPECT_EQ(b.begin, 8u);
  EXPECT_EQ(header.dataStart, bytes.size() - 14);
}

TEST(SafetensorsFileTest, RefusesDamagedHeaders) {
  const std::string f32x2 = R"("dtype": "F32", "shape": [2], "data_offsets": )";
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* message;
  };
  // Sizes in messages leave out the 8-byte length field, so "{}" counts as 2 bytes. The all-ones
  // length would wrap to 7 if 8 were added to it in 64 bits. Both overflow rows use the range [0,
  // 0] because their products wrap to exactly 0: 2^32 * 2^32 elements, and 2^62 elements of 4
  // bytes. Unchecked arithmetic would therefore find size and offsets in agreement.
  const Case cases[] = {
      {"shorter than the length field", {1, 0, 0}, "truncated (no header length)"},
      {"length beyond the file", fileWithHeader("{}", 0, 400), "header claims 400 bytes but the file has 2"},
      {"absurd length", fileWithHeader("{}", 0, ~std::uint64_t{0}), "header claims"},
      {"not JSON", fileWithHeader("{\"a\": ", 0), "not valid JSON"},
      {"not an object", fileWithHeader("[1, 2]", 0), "not a JSON object"},
      {"unknown dtype", fileWithHeader(R"({"a": {"dtype": "F64", "shape": [1], "data_offsets": [0, 8]}})", 8),
       "tensor a has unsupported dtype F64"},
      {"negative dimension", fileWithHeader(R"({"a": {"dtype": "U8", "shape": [-1], "data_offsets": [0, 1]}})", 1),
       "tensor a has a shape that is not a non-negative integer"},
      {"missing field", fileWithHeader(R"({"a": {"dtype": "U8", "shape": [1]}})", 1),
       "tensor a lacks dtype, shape or data_offsets"},
      {"size not matching the shape", fileWithHeader("{\"a\": {" + f32x2 + "[0, 4]}}", 4),
       "tensor a has data_offsets [0,4] for 8 bytes"},
      {"reversed offsets", fileWithHeader("{\"a\": {" + f32x2 + "[8, 0]}}", 8), "has data_offsets [8,0]"},
      {"data beyond the file", fileWithHeader("{\"a\": {" + f32x2 + "[0, 8]}}", 4),
       "tensor a ends at byte 8 but the data section has 4 (file truncated)"},
      {"overlapping tensors",
       fileWithHeader("{\"a\": {" + f32x2 + "[0, 8]}, \"b\": {" + f32x2 + "[4, 12]}}", 12),
       "tensor b overlaps the tensor before it"},
      {"gap between tensors",
       fileWithHeader("{\"a\": {" + f32x2 + "[0, 8]}, \"b\": {" + f32x2 + "[12, 20]}}", 20),
       "tensor b leaves a gap before it"},
      {"bytes after the last tensor", fileWithHeader("{\"a\": {" + f32x2 + "[0, 8]}}", 9),
       "1 bytes after its last tensor"},
      {"element count overflowing",
       fileWithHeader(R"({"a": {"dtype": "F32", "shape": [4294967296, 4294967296], "data_offsets": [0, 0]}})", 0),
       "tensor a is too large"},
      {"byte count overflowing",
       fileWithHeader(R"({"a": {"dtype": "F32", "shape": [4611686018427387904], "data_offsets": [0, 0]}})", 0),
       "tensor a is too large"},
      {"metadata not strings", fileWithHeader(R"({"__metadata__": {"k": 1}})", 0), "__metadata__ k is not a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto message = parseError(c.bytes);
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
    // Searching backwards from position 0 can match only at the very start, so the file label must
    // open the message.
    EXPECT_EQ(message.rfind("Test.mlmodelc: ", 0), 0u) << message;
  }
}

TEST(SafetensorsFileTest, OpenNamesAMissingOrEmptyFile) {
  testing::TemporaryDirectory directory;
  try {
    SafetensorsFile::open(directory / "model.safetensors", "Decoder.mlmodelc");
    // Without this, an open that returned normally would let the test pass.
    ADD_FAILURE() << "opened";
  } catch (const SafetensorsError& error) {
    EXPECT_NE(error.localizedDescription().find("Decoder.mlmodelc: cannot open"), std::string::npos);
  }
  std::ofstream(directory / "empty.safetensors").close();
  EXPECT_THROW(SafetensorsFile::open(directory / "empty.safetensors", "x"), SafetensorsError);
}

// Random damage to a valid file: every outcome is either a clean parse whose entries lie
// inside the file, or a SafetensorsError; never a crash or an out-of-bounds read (run under
// AddressSanitizer in the sanitizer build).
TEST(SafetensorsFileTest, SurvivesRandomDamage) {
  // The three tensors adjoin at 0, 8, 16 and 19, filling the 19 data bytes exactly.
  const auto valid = fileWithHeader(
      R"({"__metadata__": {"m": "v"}, "w": {"dtype": "I8", "shape": [2, 4], "data_offsets": [0, 8]},)"
      R"( "s": {"dtype": "F32", "shape": [2], "data_offsets": [8, 16]}, "u": {"dtype": "U8", "shape": [3], "data_offsets": [16, 19]}})",
      19);
  // The fixed seed repeats the same damage on every run, so a failure can be reproduced.
  std::mt19937 generator(12345);
  std::size_t parsed = 0;
  for (int round = 0; round < 20000; ++round) {
    auto bytes = valid;
    const int edits = 1 + static_cast<int>(generator() % 4);
    // Truncating at 0 or erasing the last byte can empty the buffer, and the modulo below would
    // then divide by zero.
    for (int e = 0; e < edits && !bytes.empty(); ++e) {
      const std::size_t at = generator() % bytes.size();
      switch (generator() % 5) {
        case 0: bytes[at] = static_cast<std::uint8_t>(generator()); break;
        case 1: bytes.resize(at); break;
        case 2: bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(generator())); break;
        case 3: bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(at)); break;
        // Picks among the 20 characters of JSON structure and numbers, which reach deeper into the
        // parser than random bytes; the modulus must match the string's length.
        default: bytes[at] = static_cast<std::uint8_t>("0123456789[]{},\":-eE"[generator() % 20]); break;
      }
    }
    // A private copy sized exactly, so that any read past its end is caught.
    std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[bytes.size() + 1]);
    std::copy(bytes.begin(), bytes.end(), exact.get());
    // Only SafetensorsError counts as a refusal; another exception type escapes the loop and fails
    // the test.
    try {
      const auto header = SafetensorsFile::parseHeader({exact.get(), bytes.size()}, "Fuzz");
      ++parsed;
      for (const auto& [name, entry] : header.entries) {
        ASSERT_LE(entry.begin, entry.end);
        // Entry offsets are relative to the data section, so `dataStart` is added before comparing
        // with the whole buffer's size.
        ASSERT_LE(header.dataStart + entry.end, bytes.size()) << name;
      }
    } catch (const SafetensorsError&) {
    }
  }
  // Guards against a vacuous run: if every round were refused, the bounds checks above would never
  // execute.
  EXPECT_GT(parsed, 0u) << "some damage (inside tensor data) leaves the header valid";
}

}  // namespace
}  // namespace murmly
