#pragma once

#include <string>

namespace murmly {

// Whether the program starts with the user's desktop session.
enum class LoginItemStatus { notRegistered, enabled, requiresApproval, notFound };

std::string toString(LoginItemStatus status);

// The desktop's list of programs started at login, for the main program only.
// Main thread; each call answers at once.
class LoginItemService {
 public:
  virtual ~LoginItemService() = default;

  virtual LoginItemStatus status() = 0;
  // Both throw an Error whose description names what failed.
  virtual void registerItem() = 0;
  virtual void unregisterItem() = 0;
  // Opens the desktop's own view of the login programs; answers whether something opened.
  virtual bool openLoginItemsSettings() = 0;
};

}  // namespace murmly
