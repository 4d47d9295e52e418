#pragma once

#include <filesystem>

#include "platform/session/LoginItemService.h"

namespace murmly {

// Launch at login through the XDG autostart folder, which GNOME, KDE, Xfce and the other
// session managers read: registering writes "com.murmly.app.desktop" there (atomically), naming
// the running executable; unregistering removes it. Nothing needs the user's approval here, so
// the status is never requiresApproval; it is notFound when the running executable cannot be
// named, and an entry that the user disabled (Hidden=true) or that starts another program counts
// as not registered.
class XdgAutostartLoginItem final : public LoginItemService {
 public:
  // `autostartFolder` empty: $XDG_CONFIG_HOME/autostart, else ~/.config/autostart.
  // `executable` empty: the running program (/proc/self/exe).
  explicit XdgAutostartLoginItem(std::filesystem::path autostartFolder = {}, std::filesystem::path executable = {});

  LoginItemStatus status() override;
  void registerItem() override;
  void unregisterItem() override;
  bool openLoginItemsSettings() override;

  std::filesystem::path entryPath() const { return folder_ / "com.murmly.app.desktop"; }
  // The Exec line's value for `executable`, quoted as desktop entries require.
  static std::string execValue(const std::filesystem::path& executable);

 private:
  std::filesystem::path folder_;
  std::filesystem::path executable_;
};

}  // namespace murmly
