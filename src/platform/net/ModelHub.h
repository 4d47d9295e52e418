#pragma once

#include <string>

namespace murmly {

class UserDefaults;

// The model hub that model files are fetched from: its base address (ending with "/") is the
// setting "modelHub.baseURL", shared by every model download. Files live at
// base + repository + "/resolve/" + revision + "/" + file name.
struct ModelHub {
  static constexpr const char* kBaseURLKey = "modelHub.baseURL";
  static constexpr const char* kDefaultBaseURL = "https://huggingface.co/";

  // The setting when it holds an http or https address (a missing final "/" is added), else the
  // default.
  static std::string baseURL(const UserDefaults& defaults);
};

}  // namespace murmly
