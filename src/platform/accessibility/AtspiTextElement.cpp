/*
 * Reads and edits one accessible object of another application through libatspi, and finds the one
 * that has the focus. AtspiDesktop initialises the library, walks from the desktop through
 * applications and their active windows to a focused object, and hands that reference to an
 * AtspiTextElement, which holds it until destruction. The public calls share one process-wide lock
 * and release the interfaces, errors and strings they are given before returning. Failures come
 * back as false or as nothing.
 */
#include "platform/accessibility/AtspiTextElement.h"

#include <cstdlib>
#include <mutex>

#include <atspi/atspi.h>

namespace murmly {
namespace {

// Built on first use, so it is ready whatever the order of static initialisation. Being recursive,
// it lets a thread that already holds it enter again instead of deadlocking.
std::recursive_mutex& atspiMutex() {
  static std::recursive_mutex mutex;
  return mutex;
}

// An empty variable counts as no session bus, just like an unset one.
bool sessionBusKnown() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return address && *address;
}

// Initialises libatspi once; false when it cannot (no session bus).
bool ensureInitialised() {
  // The static runs this once, even with several threads, and keeps the answer for the life of the
  // process, a failure included.
  static const bool initialised = [] {
    if (!sessionBusKnown()) return false;
    const int status = atspi_init();
    if (status != 0 && status != 1) return false;  // 1: already initialised
    // Both limits are 500 ms: the first bounds each call, the second is the grace given to an
    // application that has just started.
    atspi_set_timeout(static_cast<int>(AtspiDesktop::kCallTimeout.count()),
                      static_cast<int>(AtspiDesktop::kCallTimeout.count()));
    return true;
  }();
  return initialised;
}

AtspiAccessible* accessibleOf(void* pointer) { return static_cast<AtspiAccessible*>(pointer); }

// Runs a libatspi call that reports through a GError; false (and the error freed) on failure.
template <typename Call>
bool succeeded(Call&& call) {
  // GLib requires the error pointer to be null before a call; still null afterwards means success.
  GError* error = nullptr;
  call(&error);
  if (!error) return true;
  g_error_free(error);
  return false;
}

// A state set that cannot be fetched counts as the state being absent.
bool hasState(AtspiAccessible* accessible, AtspiStateType state) {
  AtspiStateSet* states = atspi_accessible_get_state_set(accessible);
  if (!states) return false;
  const bool contains = atspi_state_set_contains(states, state);
  g_object_unref(states);
  return contains;
}

// A string libatspi answered with its error: the text, or nothing when the call failed or gave
// none. Frees both.
std::optional<std::string> takeString(gchar* value, GError* error) {
  if (error) {
    g_error_free(error);
    g_free(value);
    return std::nullopt;
  }
  if (!value) return std::nullopt;
  std::string result(value);
  g_free(value);
  return result;
}

std::optional<std::string> roleNameOf(AtspiAccessible* accessible) {
  GError* error = nullptr;
  // Called in a statement of its own: nested in the arguments of takeString, it could run after
  // `error` had already been read.
  gchar* name = atspi_accessible_get_role_name(accessible, &error);
  return takeString(name, error);
}

// The caller owns the returned reference. Null stands for a failed call as well as for a missing
// child.
AtspiAccessible* childAt(AtspiAccessible* parent, int index) {
  GError* error = nullptr;
  AtspiAccessible* child = atspi_accessible_get_child_at_index(parent, index, &error);
  if (error) g_error_free(error);
  return child;
}

// A failed call counts as no children, so a walk passes over this node and goes on with the next.
int childCount(AtspiAccessible* parent) {
  GError* error = nullptr;
  const int count = atspi_accessible_get_child_count(parent, &error);
  if (error) {
    g_error_free(error);
    return 0;
  }
  return count;
}

// Depth-first search for the FOCUSED object below `node` (node included); a new reference.
AtspiAccessible* findFocused(AtspiAccessible* node, int depth, std::chrono::steady_clock::time_point deadline) {
  // The window itself is depth 0, so nodes down to depth 40 are examined. The deadline is looked
  // at once per node, before its calls.
  if (depth > 40 || std::chrono::steady_clock::now() > deadline) return nullptr;
  // Tested before descending, so the outermost focused object wins: a focused panel is returned
  // even if an entry inside it is focused too.
  if (hasState(node, ATSPI_STATE_FOCUSED)) return static_cast<AtspiAccessible*>(g_object_ref(node));
  // Containers that manage their descendants (long lists, tables) are not walked: their rows
  // are made on demand and a text field is never among them.
  if (hasState(node, ATSPI_STATE_MANAGES_DESCENDANTS)) return nullptr;
  const int count = childCount(node);
  for (int i = 0; i < count; ++i) {
    AtspiAccessible* child = childAt(node, i);
    if (!child) continue;
    AtspiAccessible* found = findFocused(child, depth + 1, deadline);
    // `found` stays valid after this, even when it is the child itself, because the search
    // returned a reference of its own.
    g_object_unref(child);
    if (found) return found;
  }
  return nullptr;
}

}  // namespace

AtspiTextElement::AtspiTextElement(void* accessible) : accessible_(accessible) {}

AtspiTextElement::~AtspiTextElement() {
  // Dropping the last reference runs libatspi's own clean-up, so this needs the lock as well.
  std::lock_guard lock(atspiMutex());
  g_object_unref(accessibleOf(accessible_));
}

std::optional<std::string> AtspiTextElement::roleName() {
  std::lock_guard lock(atspiMutex());
  return roleNameOf(accessibleOf(accessible_));
}

std::optional<std::string> AtspiTextElement::parentRoleName() {
  std::lock_guard lock(atspiMutex());
  GError* error = nullptr;
  AtspiAccessible* parent = atspi_accessible_get_parent(accessibleOf(accessible_), &error);
  if (error) g_error_free(error);
  if (!parent) return std::nullopt;
  auto name = roleNameOf(parent);
  g_object_unref(parent);
  return name;
}

bool AtspiTextElement::isEditable() {
  std::lock_guard lock(atspiMutex());
  return hasState(accessibleOf(accessible_), ATSPI_STATE_EDITABLE);
}

bool AtspiTextElement::isMultiLine() {
  std::lock_guard lock(atspiMutex());
  return hasState(accessibleOf(accessible_), ATSPI_STATE_MULTI_LINE);
}

bool AtspiTextElement::hasEditableText() {
  std::lock_guard lock(atspiMutex());
  // Obtaining the interface is the whole test, independent of the EDITABLE state, so the reference
  // is released at once.
  AtspiEditableText* editable = atspi_accessible_get_editable_text_iface(accessibleOf(accessible_));
  if (!editable) return false;
  g_object_unref(editable);
  return true;
}

std::optional<std::string> AtspiTextElement::toolkitName() {
  std::lock_guard lock(atspiMutex());
  // The application object answers for its toolkit; the element itself does not.
  GError* error = nullptr;
  AtspiAccessible* application = atspi_accessible_get_application(accessibleOf(accessible_), &error);
  if (error) g_error_free(error);
  if (!application) return std::nullopt;
  // An error from the previous call has been freed but still has its old address here; the next
  // call needs a null pointer.
  error = nullptr;
  gchar* name = atspi_accessible_get_toolkit_name(application, &error);
  g_object_unref(application);
  return takeString(name, error);
}

std::optional<std::string> AtspiTextElement::text() {
  std::lock_guard lock(atspiMutex());
  AtspiText* text = atspi_accessible_get_text_iface(accessibleOf(accessible_));
  if (!text) return std::nullopt;
  GError* error = nullptr;
  // The end offset -1 asks for everything up to the last character.
  gchar* contents = atspi_text_get_text(text, 0, -1, &error);
  g_object_unref(text);
  return takeString(contents, error);
}

std::optional<std::int64_t> AtspiTextElement::caretOffset() {
  std::lock_guard lock(atspiMutex());
  AtspiText* text = atspi_accessible_get_text_iface(accessibleOf(accessible_));
  if (!text) return std::nullopt;
  GError* error = nullptr;
  const gint offset = atspi_text_get_caret_offset(text, &error);
  g_object_unref(text);
  if (error) {
    g_error_free(error);
    return std::nullopt;
  }
  // A negative offset is no position in the text, so it is answered as none.
  if (offset < 0) return std::nullopt;
  return offset;
}

std::optional<std::pair<std::int64_t, std::int64_t>> AtspiTextElement::selection() {
  std::lock_guard lock(atspiMutex());
  AtspiText* text = atspi_accessible_get_text_iface(accessibleOf(accessible_));
  if (!text) return std::nullopt;
  std::optional<std::pair<std::int64_t, std::int64_t>> result;
  GError* error = nullptr;
  const gint count = atspi_text_get_n_selections(text, &error);
  if (error) {
    g_error_free(error);
  } else if (count > 0) {
    AtspiRange* range = atspi_text_get_selection(text, 0, &error);
    if (error) g_error_free(error);
    if (range) {
      // Offsets 2 and 5 give the pair (2, 5); an empty range such as 5 and 5 counts as no
      // selection.
      if (range->end_offset > range->start_offset) result = std::pair<std::int64_t, std::int64_t>(range->start_offset, range->end_offset);
      g_free(range);
    }
  }
  g_object_unref(text);
  return result;
}

bool AtspiTextElement::deleteText(std::int64_t start, std::int64_t end) {
  std::lock_guard lock(atspiMutex());
  AtspiEditableText* editable = atspi_accessible_get_editable_text_iface(accessibleOf(accessible_));
  if (!editable) return false;
  gboolean done = FALSE;
  const bool ok = succeeded([&](GError** error) {
    done = atspi_editable_text_delete_text(editable, static_cast<gint>(start), static_cast<gint>(end), error);
  });
  g_object_unref(editable);
  // Two separate answers: `ok` says the call raised no error, `done` that the edit was reported as
  // carried out. Both are needed for true.
  return ok && done;
}

bool AtspiTextElement::insertText(std::int64_t position, const std::string& text) {
  std::lock_guard lock(atspiMutex());
  AtspiEditableText* editable = atspi_accessible_get_editable_text_iface(accessibleOf(accessible_));
  if (!editable) return false;
  gboolean done = FALSE;
  const bool ok = succeeded([&](GError** error) {
    // The length goes over in code points, not bytes: "né" takes 3 bytes in UTF-8 but counts as 2.
    done = atspi_editable_text_insert_text(editable, static_cast<gint>(position), text.c_str(),
                                           static_cast<gint>(g_utf8_strlen(text.c_str(), static_cast<gssize>(text.size()))),
                                           error);
  });
  g_object_unref(editable);
  return ok && done;
}

bool AtspiTextElement::setCaretOffset(std::int64_t offset) {
  std::lock_guard lock(atspiMutex());
  AtspiText* text = atspi_accessible_get_text_iface(accessibleOf(accessible_));
  if (!text) return false;
  gboolean done = FALSE;
  const bool ok = succeeded([&](GError** error) { done = atspi_text_set_caret_offset(text, static_cast<gint>(offset), error); });
  g_object_unref(text);
  return ok && done;
}

bool AtspiDesktop::isAvailable() {
  std::lock_guard lock(atspiMutex());
  return ensureInitialised();
}

std::unique_ptr<AtspiTextElement> AtspiDesktop::focusedElement(std::chrono::milliseconds budget) {
  std::lock_guard lock(atspiMutex());
  if (!ensureInitialised()) return nullptr;
  const auto deadline = std::chrono::steady_clock::now() + budget;
  // Desktop 0 is the root whose children are the running applications; its reference is released
  // after the walk.
  AtspiAccessible* desktop = atspi_get_desktop(0);
  if (!desktop) return nullptr;
  AtspiAccessible* focused = nullptr;
  const int applications = childCount(desktop);
  for (int a = 0; a < applications && !focused; ++a) {
    AtspiAccessible* application = childAt(desktop, a);
    if (!application) continue;
    const int windows = childCount(application);
    for (int w = 0; w < windows && !focused; ++w) {
      AtspiAccessible* window = childAt(application, w);
      if (!window) continue;
      // An inactive window may still hold an object marked FOCUSED, so only active ones are
      // searched. If an active window yields nothing, the loops go on to the next.
      if (hasState(window, ATSPI_STATE_ACTIVE)) focused = findFocused(window, 0, deadline);
      g_object_unref(window);
    }
    g_object_unref(application);
    // Past the deadline the remaining applications are skipped, but an object already found is
    // still returned.
    if (std::chrono::steady_clock::now() > deadline) break;
  }
  g_object_unref(desktop);
  if (!focused) return nullptr;
  // The element takes over the reference from findFocused, so there is no unref here.
  return std::make_unique<AtspiTextElement>(focused);
}

}  // namespace murmly
