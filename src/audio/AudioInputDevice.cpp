/*
 * Lists the devices that can record, taken from the audio system's records and sorted by a
 * comparison that reads digit runs as numbers.
 */
#include "audio/AudioInputDevice.h"

#include <algorithm>

#include "platform/audio/AudioSystem.h"
#include "support/Unicode.h"

namespace murmly {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// -1, 0 or 1 for two runs of decimal digits compared by value.
int compareNumbers(std::string_view a, std::string_view b) {
  while (a.size() > 1 && a.front() == '0') a.remove_prefix(1);
  while (b.size() > 1 && b.front() == '0') b.remove_prefix(1);
  // Without leading zeros the longer run is the larger number, so runs of any length compare
  // without overflowing an integer: "007" becomes "7" and precedes "12".
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Walks both names together. "Mic 2" and "Mic 10" match up to the digits, then 2 against 10 gives
// -1, where a plain character comparison would put "10" first.
int compareNames(std::string_view left, std::string_view right) {
  const std::string a = lowercased(left);
  const std::string b = lowercased(right);
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (isDigit(a[i]) && isDigit(b[j])) {
      std::size_t ie = i;
      std::size_t je = j;
      while (ie < a.size() && isDigit(a[ie])) ++ie;
      while (je < b.size() && isDigit(b[je])) ++je;
      const int c = compareNumbers(std::string_view(a).substr(i, ie - i), std::string_view(b).substr(j, je - j));
      if (c != 0) return c;
      i = ie;
      j = je;
      continue;
    }
    // Compared as unsigned, so bytes above 127 sort after ASCII even where char is signed.
    const auto ca = static_cast<unsigned char>(a[i]);
    const auto cb = static_cast<unsigned char>(b[j]);
    if (ca != cb) return ca < cb ? -1 : 1;
    ++i;
    ++j;
  }
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

}  // namespace

bool namePrecedes(std::string_view a, std::string_view b) { return compareNames(a, b) < 0; }

std::vector<AudioInputDevice> AudioInputDevice::availableDevices(AudioSystem& system) {
  std::vector<AudioInputDevice> devices;
  for (const AudioDeviceRecord& record : system.deviceRecords()) {
    // The uid and name may be absent and are dereferenced below.
    if (!record.hasInputStreams || !record.uid || !record.name) continue;
    devices.push_back({*record.uid, *record.name, record.deviceID});
  }
  std::stable_sort(devices.begin(), devices.end(),
                   [](const AudioInputDevice& a, const AudioInputDevice& b) { return namePrecedes(a.name, b.name); });
  return devices;
}

}  // namespace murmly
