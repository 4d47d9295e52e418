/*
 * Offers our contents on the X CLIPBOARD selection and reads what other programs put there. After
 * opening, one thread does the event handling and the selection work: public calls queue a job,
 * wake that thread through an eventfd and block until the job is done. Between jobs the thread
 * sleeps in poll and dispatches events, which serve other programs, feed large transfers and count
 * owner changes. A job that waits for an answer dispatches unrelated events meanwhile, so serving
 * goes on. The mutex guards the job queue and the stop flag; the selection state needs none
 * because it stays on that thread.
 */
#include "platform/x11/X11Clipboard.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <list>

#include "platform/x11/X11Connection.h"

// X11 headers last: they define macros (None, Status, Bool) that break other headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

namespace murmly {

using SteadyTime = std::chrono::steady_clock::time_point;

// The X side of the clipboard. Filled in by open() and from then on used on the clipboard thread,
// until the destructor has joined it.
struct X11Clipboard::State {
  Display* display = nullptr;
  Window window = 0;
  int fixesEventBase = 0;
  Atom clipboard = 0, targets = 0, timestamp = 0, multiple = 0, incr = 0, utf8 = 0, property = 0,
       stampProperty = 0;
  // Counts owner changes seen since this object was opened, our own included. It starts at 0, so
  // values are comparable within one object, not between two.
  std::int64_t changeCount = 0;
  // Goes together with `contents`: replace() sets both, and losing or clearing the selection
  // resets both.
  bool owned = false;
  // The X server's time at which we took the selection, not a local clock; serve() compares
  // requests with it.
  Time ownedSince = CurrentTime;
  Contents contents;
  // The largest number of bytes written to a property at once; anything longer goes out as a
  // Transfer.
  std::size_t maxChunk = 0;

  // A large target being handed to a requestor piece by piece (the INCR protocol).
  struct Transfer {
    Window requestor;
    Atom property;
    Atom type;
    // A copy of the contents, so a transfer under way can finish after the clipboard is replaced
    // or lost.
    std::vector<std::uint8_t> data;
    std::size_t offset = 0;
  };
  std::list<Transfer> transfers;

  Atom atom(const std::string& name) { return XInternAtom(display, name.c_str(), False); }
  std::string nameOf(Atom value) {
    char* name = XGetAtomName(display, value);
    if (!name) return {};
    std::string result(name);
    XFree(name);
    return result;
  }

  void dispatch(XEvent& event);
  void serve(const XSelectionRequestEvent& request);
  void continueTransfer(const XPropertyEvent& event);
  bool waitFor(const std::function<bool(XEvent&)>& matches, SteadyTime deadline, XEvent& out);
  void drain();
  std::optional<Time> serverTime();
  std::optional<std::vector<std::uint8_t>> convert(Atom target, SteadyTime deadline, Atom* type = nullptr,
                                                   int* format = nullptr);
  std::optional<std::vector<std::uint8_t>> readProperty(SteadyTime deadline, Atom* type, int* format);
};

namespace {

// Limits each single wait for an answer or a piece; the callers' deadline limits the whole
// exchange.
constexpr auto kTransferStepTimeout = X11Clipboard::kOwnerTimeout;

// The targets that describe the selection rather than hold its contents; a snapshot skips them
// and TEXT/COMPOUND_TEXT (conversions of the text that is read under its own targets).
bool isMetaTarget(const std::string& name) {
  static const char* const kMeta[] = {"TARGETS", "TIMESTAMP", "MULTIPLE", "SAVE_TARGETS", "DELETE",
                                      "INSERT_PROPERTY", "INSERT_SELECTION", "TEXT", "COMPOUND_TEXT"};
  return std::any_of(std::begin(kMeta), std::end(kMeta), [&](const char* meta) { return name == meta; });
}

}  // namespace

// The round trip brings in every event the server had produced up to now. Jobs call this before
// relying on `owned` or `changeCount`, which could otherwise be out of date.
void X11Clipboard::State::drain() {
  XSync(display, False);
  while (XPending(display) > 0) {
    XEvent event;
    XNextEvent(display, &event);
    dispatch(event);
  }
}

// Returns the first matching event in `out` and gives the others to dispatch(), so requests from
// other programs are still answered during the wait. Events already queued are looked at before
// the clock, so an answer that has arrived is found even when the deadline has passed.
bool X11Clipboard::State::waitFor(const std::function<bool(XEvent&)>& matches, SteadyTime deadline, XEvent& out) {
  XFlush(display);
  for (;;) {
    while (XPending(display) > 0) {
      XNextEvent(display, &out);
      if (matches(out)) return true;
      dispatch(out);
    }
    // The cast drops fractions: with 3.7 ms left this is 3 and poll gets 4, so it does not wake
    // early and spin. Less than 1 ms left counts as timed out.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd descriptor{ConnectionNumber(display), POLLIN, 0};
    ::poll(&descriptor, 1, static_cast<int>(left.count()) + 1);
  }
}

// Taking a selection calls for a real server time rather than CurrentTime, so that later requests
// can be compared with it. The event arrives because open() selected property changes on our
// window. None when it does not come within one step timeout.
std::optional<Time> X11Clipboard::State::serverTime() {
  // A zero-length append to our own window yields a PropertyNotify carrying the server's time.
  XChangeProperty(display, window, stampProperty, XA_ATOM, 32, PropModeAppend, nullptr, 0);
  XEvent event;
  auto isStamp = [&](XEvent& e) {
    return e.type == PropertyNotify && e.xproperty.window == window && e.xproperty.atom == stampProperty;
  };
  if (!waitFor(isStamp, std::chrono::steady_clock::now() + kTransferStepTimeout, event)) return std::nullopt;
  return event.xproperty.time;
}

void X11Clipboard::State::dispatch(XEvent& event) {
  // Extension event numbers are assigned by the server at run time, so this cannot be a case of
  // the switch below.
  if (event.type == fixesEventBase + XFixesSelectionNotify) {
    const auto& notify = reinterpret_cast<XFixesSelectionNotifyEvent&>(event);
    if (notify.selection == clipboard) ++changeCount;
    return;
  }
  switch (event.type) {
    case SelectionClear:
      // Another program took the clipboard. Dropping the contents makes the next read ask the new
      // owner.
      if (event.xselectionclear.selection == clipboard) {
        owned = false;
        contents.clear();
      }
      break;
    case SelectionRequest: serve(event.xselectionrequest); break;
    case PropertyNotify:
      // A deletion means the requestor has read the last piece. Our own writes raise the same
      // event type with a new-value state and must not advance the transfer.
      if (event.xproperty.state == PropertyDelete) continueTransfer(event.xproperty);
      break;
    default: break;
  }
}

// Every request gets a reply. Its property stays None unless data was written, which tells the
// requestor that it was refused and spares it waiting for a timeout.
void X11Clipboard::State::serve(const XSelectionRequestEvent& request) {
  XSelectionEvent reply{};
  reply.type = SelectionNotify;
  reply.display = display;
  reply.requestor = request.requestor;
  reply.selection = request.selection;
  reply.target = request.target;
  reply.time = request.time;
  // Clients from before ICCCM 2 name no property: the target is the property then.
  const Atom replyProperty = request.property == None ? request.target : request.property;
  reply.property = None;

  // A request dated before we became owner was meant for the previous one: with ownership since
  // 5000, time 4990 is refused. CurrentTime carries no date and is accepted.
  const bool current = owned && request.selection == clipboard &&
                       (request.time == CurrentTime || request.time >= ownedSince);
  if (current) {
    if (request.target == targets) {
      // Xlib takes format 32 data as an array of longs, which Atom matches in size.
      std::vector<Atom> offered{targets, timestamp};
      for (const auto& [name, data] : contents) offered.push_back(atom(name));
      XChangeProperty(display, request.requestor, replyProperty, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(offered.data()), static_cast<int>(offered.size()));
      reply.property = replyProperty;
    } else if (request.target == timestamp) {
      // Must be a long for the same reason, although 32 bits go over the wire.
      long stamp = static_cast<long>(ownedSince);
      XChangeProperty(display, request.requestor, replyProperty, XA_INTEGER, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&stamp), 1);
      reply.property = replyProperty;
    } else if (auto found = contents.find(nameOf(request.target)); found != contents.end()) {
      const auto& data = found->second;
      // Property events are requested on the requestor's window before the announcement is
      // written; the other way round, its first deletion could be missed and the transfer would
      // never start.
      if (data.size() > maxChunk) {
        // Too large for one request: announce the size and send pieces as the requestor deletes
        // the property after reading each one.
        XSelectInput(display, request.requestor, PropertyChangeMask);
        long size = static_cast<long>(data.size());
        XChangeProperty(display, request.requestor, replyProperty, incr, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&size), 1);
        transfers.push_back(Transfer{request.requestor, replyProperty, request.target, data, 0});
      } else {
        XChangeProperty(display, request.requestor, replyProperty, request.target, 8, PropModeReplace, data.data(),
                        static_cast<int>(data.size()));
      }
      reply.property = replyProperty;
    }
  }
  // Sent after the property is written, so the requestor finds the data when it hears of it.
  XSendEvent(display, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
  XFlush(display);
}

// Sends one piece per deletion, matched by window and property. With pieces of 262144 bytes,
// 600000 bytes go out as 262144, 262144, 75712 and then 0. Deletions that belong to no transfer
// are ignored.
void X11Clipboard::State::continueTransfer(const XPropertyEvent& event) {
  for (auto it = transfers.begin(); it != transfers.end(); ++it) {
    if (it->requestor != event.window || it->property != event.atom) continue;
    const std::size_t piece = std::min(maxChunk, it->data.size() - it->offset);
    // The last piece is empty: it tells the requestor the transfer is complete.
    XChangeProperty(display, it->requestor, it->property, it->type, 8, PropModeReplace,
                    it->data.data() + it->offset, static_cast<int>(piece));
    it->offset += piece;
    // The entry is removed only after the empty piece is written, not after the last data, since
    // the requestor still waits for that end mark.
    if (piece == 0) {
      XSelectInput(display, it->requestor, NoEventMask);
      transfers.erase(it);
    }
    XFlush(display);
    return;
  }
}

// Fetches the answer that convert() asked for, whole or in pieces. `type` and `format`, when
// given, describe the property last read.
std::optional<std::vector<std::uint8_t>> X11Clipboard::State::readProperty(SteadyTime deadline, Atom* type,
                                                                          int* format) {
  Atom actualType = None;
  int actualFormat = 0;
  unsigned long count = 0, remaining = 0;
  unsigned char* data = nullptr;
  // The length is in 4-byte units and large enough to take the property in one read. True deletes
  // it once read, which is also the signal that makes an owner sending in pieces write the next
  // one.
  if (XGetWindowProperty(display, window, property, 0, 0x1FFFFFFF, True, AnyPropertyType, &actualType,
                         &actualFormat, &count, &remaining, &data) != Success) {
    return std::nullopt;
  }
  // Packs 32-bit items into four bytes each in host order, whatever the size of a long: three
  // atoms become 12 bytes, not 24. The readers of TARGETS step through the result by four.
  auto bytesOf = [](unsigned char* values, unsigned long n, int bits) {
    std::vector<std::uint8_t> bytes;
    if (!values) return bytes;
    if (bits == 32) {
      // Xlib hands 32-bit items over as longs.
      const auto* longs = reinterpret_cast<const long*>(values);
      for (unsigned long i = 0; i < n; ++i) {
        const auto value = static_cast<std::uint32_t>(longs[i]);
        const auto* raw = reinterpret_cast<const std::uint8_t*>(&value);
        bytes.insert(bytes.end(), raw, raw + 4);
      }
    } else {
      bytes.assign(values, values + n * static_cast<unsigned long>(bits / 8));
    }
    return bytes;
  };
  if (actualType != incr) {
    auto bytes = bytesOf(data, count, actualFormat);
    if (data) XFree(data);
    if (type) *type = actualType;
    if (format) *format = actualFormat;
    // No type means the property does not exist. An existing but empty one returns an empty vector
    // instead, so empty contents differ from a failed read.
    if (actualType == None) return std::nullopt;
    return bytes;
  }
  if (data) XFree(data);
  // Incremental: every new value of the property is the next piece; an empty one ends it.
  std::vector<std::uint8_t> whole;
  for (;;) {
    XEvent event;
    // Our own deletions raise events for this property too, so the state has to be checked as
    // well.
    auto isPiece = [&](XEvent& e) {
      return e.type == PropertyNotify && e.xproperty.window == window && e.xproperty.atom == property &&
             e.xproperty.state == PropertyNewValue;
    };
    // Each piece gets a fresh step timeout, but the overall deadline still ends a transfer that
    // trickles in. What arrived so far is then dropped rather than returned cut short.
    const auto stepDeadline = std::min(deadline, std::chrono::steady_clock::now() + kTransferStepTimeout);
    if (!waitFor(isPiece, stepDeadline, event)) return std::nullopt;
    if (XGetWindowProperty(display, window, property, 0, 0x1FFFFFFF, True, AnyPropertyType, &actualType,
                           &actualFormat, &count, &remaining, &data) != Success) {
      return std::nullopt;
    }
    auto piece = bytesOf(data, count, actualFormat);
    if (data) XFree(data);
    if (type) *type = actualType;
    if (format) *format = actualFormat;
    if (piece.empty()) return whole;
    whole.insert(whole.end(), piece.begin(), piece.end());
  }
}

// Asks the owner for the selection in one form and waits for the answer in our property. None when
// the owner refuses or does not answer in time.
std::optional<std::vector<std::uint8_t>> X11Clipboard::State::convert(Atom target, SteadyTime deadline, Atom* type,
                                                                     int* format) {
  // Clears what an earlier conversion that timed out may have left, so it is not read as this
  // answer.
  XDeleteProperty(display, window, property);
  XConvertSelection(display, clipboard, target, property, window, CurrentTime);
  XEvent event;
  // The target is compared too, so a late answer to a request for another target goes to
  // dispatch(), which ignores it.
  auto isReply = [&](XEvent& e) {
    return e.type == SelectionNotify && e.xselection.requestor == window && e.xselection.selection == clipboard &&
           e.xselection.target == target;
  };
  const auto stepDeadline = std::min(deadline, std::chrono::steady_clock::now() + kTransferStepTimeout);
  if (!waitFor(isReply, stepDeadline, event)) return std::nullopt;
  if (event.xselection.property == None) return std::nullopt;
  return readProperty(deadline, type, format);
}

// Null without a display or without the XFixes extension, on which the change count depends. The
// constructor starts the thread, so all setup on the display has to be finished before it is
// called.
std::shared_ptr<X11Clipboard> X11Clipboard::open() {
  auto connection = X11Connection::open();
  if (!connection) return nullptr;
  auto state = std::make_unique<State>();
  state->display = static_cast<Display*>(connection->handle());
  Display* display = state->display;
  int errorBase = 0;
  if (!XFixesQueryExtension(display, &state->fixesEventBase, &errorBase)) return nullptr;
  // This window is never mapped. It is the owner of our selection and the place where other owners
  // put their answers.
  state->window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  // Without these events neither serverTime() nor an incoming transfer in pieces would see its
  // property change.
  XSelectInput(display, state->window, PropertyChangeMask);
  state->clipboard = state->atom("CLIPBOARD");
  state->targets = state->atom("TARGETS");
  state->timestamp = state->atom("TIMESTAMP");
  state->multiple = state->atom("MULTIPLE");
  state->incr = state->atom("INCR");
  state->utf8 = state->atom("UTF8_STRING");
  state->property = state->atom("MURMLY_CLIPBOARD");
  state->stampProperty = state->atom("MURMLY_TIMESTAMP");
  // Owners that vanish are reported as well as new ones, so a clipboard emptied because its
  // program quit also counts as a change.
  XFixesSelectSelectionInput(display, state->window, state->clipboard,
                             XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                 XFixesSelectionClientCloseNotifyMask);
  // Pieces stay well inside the largest request the server takes (in 4-byte units).
  const long maxRequest = XExtendedMaxRequestSize(display) ? XExtendedMaxRequestSize(display) : XMaxRequestSize(display);
  // The 1024 bytes leave room for the request's own header. A limit of 65535 units gives 262140 -
  // 1024 = 261116 bytes; larger limits are capped at 262144.
  state->maxChunk = static_cast<std::size_t>(std::min<long>(maxRequest * 4 - 1024, 256 * 1024));
  XSync(display, False);
  return std::shared_ptr<X11Clipboard>(new X11Clipboard(std::move(connection), std::move(state)));
}

X11Clipboard::X11Clipboard(std::unique_ptr<X11Connection> connection, std::unique_ptr<State> state)
    : connection_(std::move(connection)), state_(std::move(state)) {
  // Has to exist before the thread starts, because run() polls it. It does not block, so reading
  // it cannot stall the thread.
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  thread_ = std::thread([this] { run(); });
}

// The flag is set before the wake-up is written, so the thread sees it when poll returns. Joining
// comes before closing the descriptor and destroying the window, as the thread uses both.
X11Clipboard::~X11Clipboard() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(wakeFd_, &one, sizeof one);
  thread_.join();
  ::close(wakeFd_);
  if (!connection_->isBroken()) XDestroyWindow(state_->display, state_->window);
}

// Each round runs the queued jobs, then dispatches the waiting events, then sleeps until the
// server or a caller has something new. It ends when the destructor asks for it or the connection
// breaks.
void X11Clipboard::run() {
  pthread_setname_np(pthread_self(), "murmly.x11.clip");
  Display* display = state_->display;
  // Runs however the loop ends, so after a lost connection too, later calls find the stop flag set
  // and are refused.
  struct StopOnExit {
    X11Clipboard& self;
    ~StopOnExit() {
      // Waiting callers wake with their job undone (its promise is destroyed unfulfilled).
      std::lock_guard lock(self.mutex_);
      self.stopping_ = true;
      self.jobs_.clear();
    }
  } stopOnExit{*this};
  for (;;) {
    std::deque<std::function<void()>> jobs;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) break;
      // Taking the whole queue out lets the jobs run without the mutex, so callers can add more
      // while a slow owner is being waited for.
      jobs.swap(jobs_);
    }
    for (auto& job : jobs) job();
    // A job may have moved events from the socket into Xlib's own queue, where poll does not see
    // them. Sleeping without emptying it could leave a request unanswered.
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      state_->dispatch(event);
    }
    pollfd descriptors[2] = {{ConnectionNumber(display), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    {
      std::lock_guard lock(mutex_);
      if (stopping_) break;
      // A job that came in while events were handled is run at once instead of after a poll.
      if (!jobs_.empty()) continue;
    }
    if (connection_->isBroken()) break;
    ::poll(descriptors, 2, -1);
    if (descriptors[0].revents & (POLLHUP | POLLERR)) {
      // The server is gone: reading the connection now lets Xlib notice and mark it broken.
      XPending(display);
      if (connection_->isBroken()) break;
    }
    if (descriptors[1].revents & POLLIN) {
      // Reading sets the counter back to 0, however many wake-ups were added up in it. Left
      // unread, it would make every later poll return immediately.
      std::uint64_t count = 0;
      [[maybe_unused]] auto got = ::read(wakeFd_, &count, sizeof count);
    }
  }
}

// Runs `job` on the clipboard thread and waits for it, which is why jobs may capture the caller's
// locals by reference. It must not be called from a job: the thread would wait for itself. False
// at once when the connection is broken or the thread has stopped.
bool X11Clipboard::call(std::function<void()> job) {
  if (connection_->isBroken()) return false;
  // Shared because std::function needs a copyable callable and a promise can only be moved.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  {
    std::lock_guard lock(mutex_);
    // Checked under the same lock as the push, so no job can be queued after the ending thread has
    // emptied the queue.
    if (stopping_) return false;
    jobs_.push_back([job = std::move(job), done] {
      job();
      done->set_value();
    });
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(wakeFd_, &one, sizeof one);
  finished.wait();
  try {
    finished.get();
  } catch (const std::future_error&) {
    return false;  // the clipboard thread ended first
  }
  return true;
}

// Takes a snapshot of each form the owner offers, keyed by target name. Our own contents are
// copied directly. Empty when nobody owns the clipboard or the owner does not list its targets.
X11Clipboard::Contents X11Clipboard::read() {
  Contents result;
  call([&] {
    State& s = *state_;
    s.drain();
    if (s.owned) {
      result = s.contents;
      return;
    }
    if (XGetSelectionOwner(s.display, s.clipboard) == None) return;
    // One deadline covers all targets together, so a slow owner costs its later targets, not an
    // ever longer wait.
    const auto deadline = std::chrono::steady_clock::now() + 2 * kOwnerTimeout;
    Atom type = None;
    int format = 0;
    auto offered = s.convert(s.targets, deadline, &type, &format);
    if (!offered || format != 32) return;
    for (std::size_t at = 0; at + 4 <= offered->size(); at += 4) {
      std::uint32_t value = 0;
      std::memcpy(&value, offered->data() + at, 4);
      const std::string name = s.nameOf(static_cast<Atom>(value));
      // An owner may list a target twice; the first copy read is kept.
      if (name.empty() || isMetaTarget(name) || result.count(name)) continue;
      // A target that fails is left out while the others stay in the snapshot.
      if (auto data = s.convert(static_cast<Atom>(value), deadline)) result[name] = std::move(*data);
    }
  });
  return result;
}

std::optional<std::vector<std::uint8_t>> X11Clipboard::read(const std::string& target) {
  std::optional<std::vector<std::uint8_t>> result;
  call([&] {
    State& s = *state_;
    s.drain();
    if (s.owned) {
      if (auto found = s.contents.find(target); found != s.contents.end()) result = found->second;
      return;
    }
    if (XGetSelectionOwner(s.display, s.clipboard) == None) return;
    const auto deadline = std::chrono::steady_clock::now() + 2 * kOwnerTimeout;
    const Atom wanted = s.atom(target);
    // Only a target the owner offers: some owners answer any request with their text.
    int format = 0;
    // An owner that gives no usable list is still asked directly below. One that lists its targets
    // without the wanted one yields none: asked for "image/png", an owner offering just
    // "UTF8_STRING" is not tried.
    if (auto offered = s.convert(s.targets, deadline, nullptr, &format); offered && format == 32) {
      bool listed = false;
      for (std::size_t at = 0; at + 4 <= offered->size() && !listed; at += 4) {
        std::uint32_t value = 0;
        std::memcpy(&value, offered->data() + at, 4);
        listed = static_cast<Atom>(value) == wanted;
      }
      if (!listed) return;
    }
    result = s.convert(wanted, deadline);
  });
  return result;
}

// Drains first, so changes the server has already reported are included. It also returns 0 when
// the call could not run, which looks the same as no change yet.
std::int64_t X11Clipboard::changeCount() {
  std::int64_t count = 0;
  call([&] {
    state_->drain();
    count = state_->changeCount;
  });
  return count;
}

// Puts new contents on the clipboard, or clears it when they are empty, and returns the change
// count afterwards, so a caller can tell its own change from later ones. None when the server's
// time could not be had, ownership was not gained or the call could not run.
std::optional<std::int64_t> X11Clipboard::replace(Contents contents) {
  std::optional<std::int64_t> count;
  call([&] {
    State& s = *state_;
    const auto now = s.serverTime();
    if (!now) return;
    if (contents.empty()) {
      // Clearing a clipboard that nobody owns sends no request.
      if (s.owned || XGetSelectionOwner(s.display, s.clipboard) != None) {
        XSetSelectionOwner(s.display, s.clipboard, None, *now);
      }
      s.owned = false;
      s.contents.clear();
    } else {
      XSetSelectionOwner(s.display, s.clipboard, s.window, *now);
      // The server silently ignores a request dated before the last owner change, so the owner is
      // read back before we count ourselves as such.
      if (XGetSelectionOwner(s.display, s.clipboard) != s.window) return;
      // No event is dispatched between taking the selection and this point, so an early request
      // waits in the queue and is then served with the new time and contents.
      s.owned = true;
      s.ownedSince = *now;
      s.contents = std::move(contents);
    }
    // Our own owner change is counted once its notification is in: after a round trip it is.
    s.drain();
    count = s.changeCount;
  });
  return count;
}

}  // namespace murmly
