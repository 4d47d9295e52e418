#include "app/Launcher.h"

#include <cstdio>
#include <cstring>

namespace murmly {
namespace {

constexpr const char* kHelp =
    "Usage: murmly [option]\n"
    "\n"
    "Murmly is a local dictation tool. This build has no dictation front end yet (no trigger key,\n"
    "microphone or insertion) and no diagnostic modes; it answers the options below.\n"
    "\n"
    "Options:\n"
    "  --help       show this text and quit\n"
    "  --version    show the version and quit\n";

}  // namespace

int runMurmly(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kHelp, stdout);
      return 0;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("Murmly %s\n", MURMLY_VERSION);
      return 0;
    }
    std::fprintf(stderr, "murmly: unknown option: %s\n\n", argv[i]);
    std::fputs(kHelp, stderr);
    return 2;
  }
  std::fputs(kHelp, stdout);
  return 0;
}

}  // namespace murmly
