/*
 * Lists capture sources and records from them through PulseAudio. The system object keeps one
 * shared connection and replaces it when it is no longer ready; each engine holds its own share.
 * Requests are asynchronous: the calling thread waits on the main loop's condition until a
 * callback signals it. Recorded samples go from the main-loop thread into a ring, and a tap thread
 * cuts them into fixed-size buffers. An engine needs its device chosen, then inputFormat(), then
 * the tap, then start(), since each step uses what the earlier ones stored.
 */
#include "platform/audio/pulse/PulseAudioSystem.h"

#include <poll.h>
#include <pthread.h>
#include <pulse/pulseaudio.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/audio/SoxrConverter.h"
#include "support/Logger.h"
#include "support/RealtimeSampleRing.h"

namespace murmly {
namespace {

constexpr pa_usec_t kConnectTimeout = 5 * PA_USEC_PER_SEC;
constexpr pa_usec_t kStreamTimeout = 5 * PA_USEC_PER_SEC;
// Reads arrive every 20 ms; without an explicit fragment size the server hands out about two
// seconds at a time.
constexpr double kFragmentSeconds = 0.02;
// The ring holds two seconds, far more than the tap thread ever falls behind.
constexpr double kRingSeconds = 2.0;

const Logger& log() { return appLogger("audiocapture"); }

// An owned copy of what the server says about a source, because pa_source_info and its strings are
// valid only during the callback.
struct SourceInfo {
  std::uint32_t index = PA_INVALID_INDEX;
  std::string name;
  std::string description;
  bool isMonitor = false;
  AudioStreamFormat format;
};

SourceInfo toSourceInfo(const pa_source_info& info) {
  SourceInfo source;
  source.index = info.index;
  source.name = info.name ? info.name : "";
  source.description = info.description ? info.description : source.name;
  // A source that monitors an output carries that output's index here; a real input carries
  // PA_INVALID_INDEX.
  source.isMonitor = info.monitor_of_sink != PA_INVALID_INDEX;
  source.format.sampleRate = info.sample_spec.rate;
  source.format.channelCount = info.sample_spec.channels;
  return source;
}

}  // namespace

// One connection to the server: a threaded main loop and its context. Every call into the
// library holds the main loop's lock (Lock); callbacks run on the main-loop thread with it held.
class PulseAudioSystem::Connection {
 public:
  using Listener = std::function<void(pa_subscription_event_type_t, std::uint32_t)>;

  // Not to be taken on the main-loop thread, where callbacks already run with the lock held. Code
  // reached from a callback therefore uses the context directly.
  class Lock {
   public:
    explicit Lock(Connection& connection) : loop_(connection.loop_) { pa_threaded_mainloop_lock(loop_); }
    ~Lock() { pa_threaded_mainloop_unlock(loop_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };

  // Connects, waiting at most kConnectTimeout; none when the server cannot be reached.
  static std::shared_ptr<Connection> open() {
    auto connection = std::shared_ptr<Connection>(new Connection());
    if (!connection->connect()) return nullptr;
    return connection;
  }

  // Stopping the loop first ends its thread, so no callback can touch the context or this object
  // while they are torn down. The stop joins that thread and must be called without the lock. It
  // also cleans up after a connect() that failed halfway.
  ~Connection() {
    if (!loop_) return;
    pa_threaded_mainloop_stop(loop_);
    if (context_) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    pa_threaded_mainloop_free(loop_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }
  // Wakes the threads blocked in pa_threaded_mainloop_wait; they check their condition again once
  // they get the lock back.
  void signal() { pa_threaded_mainloop_signal(loop_, 0); }

  bool isReady() {
    Lock lock(*this);
    return pa_context_get_state(context_) == PA_CONTEXT_READY;
  }

  // Under the lock: waits until `done` answers true or `timeout` passes; answers `done()`.
  template <class P>
  bool waitUntil(P done, pa_usec_t timeout) {
    bool timedOut = false;
    struct Alarm {
      Connection* connection;
      bool* timedOut;
    } alarm{this, &timedOut};
    // Runs on the main-loop thread when the time is up. The signal is needed because the waiter
    // sleeps on the condition and would not notice the flag by itself.
    auto fire = [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
      auto* a = static_cast<Alarm*>(data);
      *a->timedOut = true;
      a->connection->signal();
    };
    pa_time_event* event = pa_context_rttime_new(context_, pa_rtclock_now() + timeout, fire, &alarm);
    while (!done() && !timedOut) pa_threaded_mainloop_wait(loop_);
    // The alarm lives on this stack frame, so its event must be gone before returning, or a late
    // firing would write through a dangling pointer.
    if (event) pa_threaded_mainloop_get_api(loop_)->time_free(event);
    // Asks again instead of returning !timedOut, so a condition met just as the alarm fired still
    // counts as success.
    return done();
  }

  // Under the lock: waits for an operation to finish (its callback signals).
  void finish(pa_operation* operation) {
    // The library returns null when it could not issue the request. There is no reply to wait for
    // then, and the caller keeps its empty result.
    if (!operation) return;
    while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
    pa_operation_unref(operation);
  }

  std::vector<SourceInfo> sources() {
    struct Collect {
      Connection* connection;
      std::vector<SourceInfo> list;
    } collect{this, {}};
    // The callback fills collect on the main-loop thread. That thread can run because waiting
    // inside finish() gives up the lock, and finish() returns after the operation ends, so the
    // reference to this stack object stays valid.
    Lock lock(*this);
    auto each = [](pa_context*, const pa_source_info* info, int eol, void* data) {
      auto* c = static_cast<Collect*>(data);
      // A positive eol marks the end of the list and a negative one an error. Both end the
      // request, so a failed query gives an empty or shorter list, not an exception.
      if (eol != 0 || !info) {
        c->connection->signal();
        return;
      }
      c->list.push_back(toSourceInfo(*info));
    };
    finish(pa_context_get_source_info_list(context_, each, &collect));
    return std::move(collect.list);
  }

  // The source of this name ("@DEFAULT_SOURCE@" names the default), or none.
  std::optional<SourceInfo> source(const std::string& name) {
    // Stays empty when the server knows no such source: the callback then gets an error instead of
    // an entry.
    struct Find {
      Connection* connection;
      std::optional<SourceInfo> found;
    } find{this, std::nullopt};
    Lock lock(*this);
    auto each = [](pa_context*, const pa_source_info* info, int eol, void* data) {
      auto* f = static_cast<Find*>(data);
      if (eol != 0 || !info) {
        f->connection->signal();
        return;
      }
      f->found = toSourceInfo(*info);
    };
    finish(pa_context_get_source_info_by_name(context_, name.c_str(), each, &find));
    return find.found;
  }

  // Waits for one round trip to the server, so every reply to an earlier request has arrived.
  void sync() {
    Lock lock(*this);
    auto answered = [](pa_context*, const pa_server_info*, void* data) { static_cast<Connection*>(data)->signal(); };
    finish(pa_context_get_server_info(context_, answered, this));
  }

  // There is one listener slot, and an empty function clears it. Taking the lock means the old
  // listener is not running while it is replaced, since events are delivered with the lock held.
  void setListener(Listener listener) {
    Lock lock(*this);
    listener_ = std::move(listener);
  }

  std::string lastError() { return pa_strerror(pa_context_errno(context_)); }

 private:
  Connection() = default;

  // On false the half-built object is left to the destructor. The callbacks are installed before
  // the loop thread starts, so no state change is missed and no lock is needed until then.
  bool connect() {
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) return false;
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Murmly");
    if (!context_) return false;
    pa_context_set_state_callback(
        context_, [](pa_context*, void* data) { static_cast<Connection*>(data)->signal(); }, this);
    pa_context_set_subscribe_callback(
        context_,
        [](pa_context*, pa_subscription_event_type_t type, std::uint32_t index, void* data) {
          auto* self = static_cast<Connection*>(data);
          if (self->listener_) self->listener_(type, index);
        },
        this);
    // PA_CONTEXT_NOAUTOSPAWN keeps the library from launching a server when none is running; the
    // attempt fails instead.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
    if (pa_threaded_mainloop_start(loop_) < 0) return false;
    Lock lock(*this);
    const bool ready = waitUntil(
        [this] {
          const pa_context_state_t state = pa_context_get_state(context_);
          // A failed or terminated context also ends the wait, so a refused connection is noticed
          // at once and not after the full timeout. The state is checked again below to tell the
          // two outcomes apart.
          return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
        },
        kConnectTimeout);
    if (!ready || pa_context_get_state(context_) != PA_CONTEXT_READY) return false;
    // Source events tell an engine that its device was removed, server events that the default
    // source may have changed. onEvent() handles both.
    const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SERVER);
    pa_operation* subscribed = pa_context_subscribe(
        context_, mask, [](pa_context*, int, void* data) { static_cast<Connection*>(data)->signal(); }, this);
    finish(subscribed);
    return true;
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  Listener listener_;  // under the main loop's lock
};

namespace {

using Connection = PulseAudioSystem::Connection;

// One built engine: a record stream on one source, its ring and its tap thread.
class PulseAudioEngine final : public AudioEngine {
 public:
  // Sharing ownership keeps this connection alive for the engine even after the system has
  // replaced its own with a new one.
  explicit PulseAudioEngine(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}

  ~PulseAudioEngine() override {
    stop();
    if (listening_) {
      connection_->setListener({});
      // A server-info query sent for a change event may still be answered with this engine's
      // address; the server answers in order, so one more round trip flushes it.
      connection_->sync();
    }
  }
  PulseAudioEngine(const PulseAudioEngine&) = delete;
  PulseAudioEngine& operator=(const PulseAudioEngine&) = delete;

  bool hasInputUnit() const override { return true; }

  // The index is looked up now and kept as a name, which is what the record stream connects by.
  // Returns 0 on success and a negative PulseAudio error code when no source has that index.
  int selectInputDevice(std::uint32_t deviceID) override {
    for (const SourceInfo& source : connection_->sources()) {
      if (source.index == deviceID) {
        sourceName_ = source.name;
        return 0;
      }
    }
    return -PA_ERR_NOENTITY;
  }

  // Also a setup step: it stores the source whose name and format start() uses. Call it after
  // choosing a device, so that both describe the same source. A source that is not found gives {0,
  // 0} and leaves the stored one as it was.
  AudioStreamFormat inputFormat() override {
    const std::optional<SourceInfo> source = connection_->source(sourceName_.value_or("@DEFAULT_SOURCE@"));
    if (!source) return {0, 0};
    source_ = *source;
    return source_.format;
  }

  // The tap thread reads both fields without a lock, so the tap has to be set while the engine is
  // stopped.
  void installTap(std::uint32_t bufferFrames, TapBlock block) override {
    tapFrames_ = bufferFrames;
    tap_ = std::move(block);
  }
  void removeTap() override {
    // Stopping joins the tap thread, so tap_ is not cleared while a call to it is under way.
    stop();
    tap_ = nullptr;
  }

  // The handler may be swapped at any time, as report() reads it under the same mutex. The
  // listener is registered once, on the first call, and looks the handler up when an event comes.
  void setConfigurationChangeHandler(std::function<void()> handler) override {
    {
      std::lock_guard lock(handlerMutex_);
      changeHandler_ = std::move(handler);
    }
    if (!listening_) {
      listening_ = true;
      connection_->setListener([this](pa_subscription_event_type_t type, std::uint32_t index) { onEvent(type, index); });
    }
  }

  void prepare() override {}

  // Does nothing while a stream exists. On failure it throws with stream, descriptor and ring
  // released again, so it can be called anew.
  void start() override {
    if (stream_) return;
    if (!connection_->isReady()) throw AudioSystemError("the sound server connection was lost");
    // Without a chosen device this is the name the default source had when inputFormat() looked it
    // up, so format and recording refer to the same source.
    const std::string target = sourceName_.value_or(source_.name);
    if (target.empty() || source_.format.sampleRate <= 0) throw AudioSystemError("no capture source is available");
    format_ = source_.format;
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, static_cast<std::uint32_t>(format_.sampleRate),
                              static_cast<std::uint8_t>(format_.channelCount)};
    // Must exist before the stream connects: waiting for the stream gives up the lock, and
    // onRead() may write from then on. At 48000 Hz stereo it holds 48000 * 2.0 * 2 = 192000
    // samples.
    ring_ = std::make_unique<RealtimeSampleRing>(
        static_cast<std::size_t>(format_.sampleRate * kRingSeconds) * format_.channelCount);
    stopFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stopFd_ < 0) throw AudioSystemError(std::string("eventfd: ") + std::strerror(errno));
    // Rearms report(), which speaks up once per start.
    reported_.store(false);

    std::string failure;
    {
      Connection::Lock lock(*connection_);
      // Left empty when a device was chosen, which keeps onEvent() from checking for a new
      // default.
      defaultAtStart_ = sourceName_ ? std::string() : source_.name;  // read by change events
      stream_ = pa_stream_new(connection_->context(), "Murmly capture", &spec, nullptr);
      if (!stream_) {
        failure = connection_->lastError();
      } else {
        pa_stream_set_state_callback(stream_, &PulseAudioEngine::onStreamState, this);
        pa_stream_set_read_callback(stream_, &PulseAudioEngine::onRead, this);
        pa_buffer_attr attributes{};
        // The value -1 leaves the maximum buffer length to the server.
        attributes.maxlength = static_cast<std::uint32_t>(-1);
        // For 48000 Hz stereo float, 20 ms is 960 frames of 8 bytes, so 7680 bytes per fragment.
        attributes.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(
            static_cast<pa_usec_t>(kFragmentSeconds * PA_USEC_PER_SEC), &spec));
        // PA_STREAM_ADJUST_LATENCY lets the server tune the device's latency to the fragment size.
        // PA_STREAM_DONT_MOVE ties the stream to its source, whose format the ring and the buffers
        // were sized for.
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
        if (pa_stream_connect_record(stream_, target.c_str(), &attributes, flags) < 0) {
          failure = connection_->lastError();
        } else {
          pa_stream* stream = stream_;
          const bool ready = connection_->waitUntil(
              [stream] {
                const pa_stream_state_t state = pa_stream_get_state(stream);
                return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
              },
              kStreamTimeout);
          if (!ready) failure = "the sound server did not open the recording in time";
          else if (pa_stream_get_state(stream_) != PA_STREAM_READY) failure = connection_->lastError();
        }
      }
      if (!failure.empty()) releaseStreamLocked();
    }
    // Handled outside the lock's scope, after the stream is gone, so nothing can write to the ring
    // as it is freed.
    if (!failure.empty()) {
      closeStopFd();
      ring_.reset();
      throw AudioSystemError("recording from " + target + " failed: " + failure);
    }
    // Started last, when nothing can fail any more except the thread itself. Samples that arrived
    // in the meantime wait in the ring.
    tapThread_ = std::thread([this] { drain(); });
  }

  // The order matters: releasing the stream ends the writes to the ring, joining the thread ends
  // the reads, and then the descriptor and the ring can go. It must not run on the tap thread,
  // which it joins, nor on the main-loop thread, where the lock cannot be taken. A second call
  // does nothing.
  void stop() override {
    if (!stream_) return;
    {
      Connection::Lock lock(*connection_);
      releaseStreamLocked();
    }
    const std::uint64_t one = 1;
    if (::write(stopFd_, &one, sizeof one) < 0) {
      // The tap thread also ends when the descriptor closes below; nothing else to do.
    }
    if (tapThread_.joinable()) tapThread_.join();
    closeStopFd();
    // Read after the join and before the ring is freed, when the count is final.
    if (ring_ && ring_->droppedSampleCount() > 0) {
      log().error("Audio capture dropped %{public}llu samples: the tap thread fell behind",
                  static_cast<unsigned long long>(ring_->droppedSampleCount()));
    }
    ring_.reset();
  }

 private:
  // Under the main loop's lock.
  void releaseStreamLocked() {
    if (!stream_) return;
    // Callbacks go first, so that a deliberate disconnect does not reach onStreamState() and get
    // reported as a lost input.
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    // A stream that never connected, or has already failed or ended, has nothing to disconnect; it
    // just loses its reference.
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
  }

  void closeStopFd() {
    if (stopFd_ >= 0) ::close(stopFd_);
    stopFd_ = -1;
  }

  // The main-loop thread: copy the fragment into the ring and return. No allocation, no lock.
  static void onRead(pa_stream* stream, std::size_t, void* data) {
    auto* self = static_cast<PulseAudioEngine*>(data);
    const void* bytes = nullptr;
    std::size_t length = 0;
    while (pa_stream_readable_size(stream) > 0) {
      if (pa_stream_peek(stream, &bytes, &length) < 0 || length == 0) return;
      // A null pointer with a non-zero length is a hole in the recording. Nothing is written for
      // it, but it still has to be dropped below.
      if (bytes) {
        self->ring_->write(std::span<const float>(static_cast<const float*>(bytes), length / sizeof(float)));
      }
      // Moves on to the next fragment. Without it the next peek would return the same data again.
      pa_stream_drop(stream);
    }
  }

  static void onStreamState(pa_stream* stream, void* data) {
    auto* self = static_cast<PulseAudioEngine*>(data);
    // Wakes start(), which waits for the stream to become ready or fail.
    self->connection_->signal();
    const pa_stream_state_t state = pa_stream_get_state(stream);
    // A source that goes away takes a stream that may not move with it.
    if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) self->report();
  }

  // The main-loop thread, lock held.
  void onEvent(pa_subscription_event_type_t type, std::uint32_t index) {
    // The event type packs what changed and how it changed into one value; the two masks take them
    // apart.
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (facility == PA_SUBSCRIPTION_EVENT_SOURCE && kind == PA_SUBSCRIPTION_EVENT_REMOVE && index == source_.index) {
      report();
    } else if (facility == PA_SUBSCRIPTION_EVENT_SERVER && kind == PA_SUBSCRIPTION_EVENT_CHANGE && !sourceName_ &&
               !defaultAtStart_.empty()) {
      // A server change event does not say what changed, so the current default is fetched and
      // compared with the one recording began on.
      auto check = [](pa_context*, const pa_server_info* info, void* data) {
        auto* self = static_cast<PulseAudioEngine*>(data);
        if (info && info->default_source_name && self->defaultAtStart_ != info->default_source_name) self->report();
      };
      // The reply is not waited for, because this thread is the one that would deliver it.
      // Dropping the reference does not cancel the query.
      if (pa_operation* operation = pa_context_get_server_info(connection_->context(), check, this)) {
        pa_operation_unref(operation);
      }
    }
  }

  // Any thread: tells the controller once per start that the input changed under it.
  void report() {
    // exchange() returns the old value, so when a removed source and a failed stream both report,
    // just the first gets through.
    if (reported_.exchange(true)) return;
    std::function<void()> handler;
    {
      std::lock_guard lock(handlerMutex_);
      // Copied so that the mutex is free while the handler runs; the handler may then set another
      // one without deadlock. It can be called on the main-loop thread, so it must not stop the
      // engine directly.
      handler = changeHandler_;
    }
    if (handler) handler();
  }

  // The tap thread: wait for the ring, hand out buffers of tapFrames_ frames.
  void drain() {
    configureThreadName();
    // A tap size of 0 falls back to 1600 frames, which is 3200 samples in stereo.
    const std::size_t samplesPerBuffer = static_cast<std::size_t>(tapFrames_ ? tapFrames_ : 1600) * format_.channelCount;
    std::vector<float> buffer(samplesPerBuffer);
    pollfd fds[2] = {{ring_->notificationDescriptor(), POLLIN, 0}, {stopFd_, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Stop is checked before the ring, so samples still queued at that point are discarded.
      if (fds[1].revents != 0) return;
      // Acknowledged before reading: doing it afterwards could wipe out the notice for samples
      // that came in between.
      ring_->acknowledge();
      // Less than a full buffer stays in the ring for the next round. With stereo fragments of
      // 1920 samples and buffers of 3200, the first fragment yields nothing, the second makes 3840
      // and yields one buffer, and 640 remain.
      while (ring_->available() >= samplesPerBuffer) {
        ring_->read(buffer);
        AudioBufferView view{buffer, static_cast<std::uint32_t>(samplesPerBuffer / format_.channelCount), format_};
        if (tap_) tap_(view);
      }
    }
  }

  // Linux allows 15 characters for a thread name and refuses longer ones; this name uses all of
  // them.
  static void configureThreadName() { pthread_setname_np(pthread_self(), "murmly.audiotap"); }

  std::shared_ptr<Connection> connection_;
  std::optional<std::string> sourceName_;  // chosen device; none follows the default
  SourceInfo source_;
  AudioStreamFormat format_;
  // Written and compared under the main loop's lock, as the comparison happens in a callback.
  std::string defaultAtStart_;
  TapBlock tap_;
  std::uint32_t tapFrames_ = 1600;
  std::mutex handlerMutex_;
  std::function<void()> changeHandler_;
  bool listening_ = false;
  std::atomic<bool> reported_{false};
  pa_stream* stream_ = nullptr;
  std::unique_ptr<RealtimeSampleRing> ring_;
  int stopFd_ = -1;
  std::thread tapThread_;
};

}  // namespace

PulseAudioSystem::PulseAudioSystem() = default;
PulseAudioSystem::~PulseAudioSystem() = default;

// The mutex keeps two callers from opening two connections at once. A failed attempt stores null,
// so the next call tries again, and each attempt may block for up to kConnectTimeout.
std::shared_ptr<PulseAudioSystem::Connection> PulseAudioSystem::connection() {
  std::lock_guard lock(mutex_);
  if (!connection_ || !connection_->isReady()) connection_ = Connection::open();
  return connection_;
}

MicrophoneAuthorization PulseAudioSystem::authorizationStatus() {
  auto c = connection();
  if (!c) return MicrophoneAuthorization::restricted;
  for (const SourceInfo& source : c->sources()) {
    if (!source.isMonitor) return MicrophoneAuthorization::authorized;
  }
  return MicrophoneAuthorization::restricted;
}

// There is no prompt to wait for, so completion runs on the calling thread before this returns.
void PulseAudioSystem::requestAccess(std::function<void(bool)> completion) {
  completion(authorizationStatus() == MicrophoneAuthorization::authorized);
}

std::vector<AudioDeviceRecord> PulseAudioSystem::deviceRecords() {
  std::vector<AudioDeviceRecord> records;
  auto c = connection();
  if (!c) return records;
  for (const SourceInfo& source : c->sources()) {
    // Monitors of outputs are listed too, but flagged as having no input.
    records.push_back({source.index, !source.isMonitor, source.name, source.description});
  }
  return records;
}

std::optional<std::string> PulseAudioSystem::defaultInputName() {
  auto c = connection();
  if (!c) return std::nullopt;
  auto source = c->source("@DEFAULT_SOURCE@");
  if (!source) return std::nullopt;
  return source->description;
}

// Null when the server cannot be reached. Each engine gets its own share of the connection.
std::unique_ptr<AudioEngine> PulseAudioSystem::makeEngine() {
  auto c = connection();
  if (!c) return nullptr;
  return std::make_unique<PulseAudioEngine>(std::move(c));
}

std::unique_ptr<AudioConverter> PulseAudioSystem::makeConverter(AudioStreamFormat input) {
  return makeSoxrConverter(input);
}

}  // namespace murmly
