#include "app/DesktopApplication.h"

#include <QApplication>
#include <QSocketNotifier>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>

#include "app/AppDelegate.h"
#include "audio/AVAudioEngineCapture.h"
#include "formatting/EditingModelFiles.h"
#include "formatting/LocalEditingBackend.h"
#include "insertion/system/DesktopInsertionAdapters.h"
#include "platform/audio/pulse/PulseAudioSystem.h"
#include "platform/keyboard/SecureInputSource.h"
#include "platform/keyboard/x11/X11Keyboard.h"
#include "platform/language/LanguageRecognizing.h"
#include "platform/lm/ProductionRuntime.h"
#include "platform/qt/QtMainExecutor.h"
#include "platform/session/SoundSettings.h"
#include "platform/session/XdgAutostartLoginItem.h"
#include "platform/statusitem/QtStatusBar.h"
#include "speech/HardwareProfile.h"
#include "speech/ModelProbeMode.h"
#include "speech/ParakeetModelBackend.h"
#include "speech/SpeechModelSelectionStore.h"
#include "speech/SpeechModelStore.h"
#include "support/Logger.h"
#include "support/UserDefaults.h"
#include "support/WorkerPool.h"
#include "trigger/TriggerKeyConfiguration.h"
#include "platform/update/FeedUpdater.h"
#include "support/Folders.h"
#include "ui/QtHUDWindowSystem.h"
#include "ui/QtUpdateUserDriver.h"

namespace murmly {
namespace {

// SIGINT and SIGTERM are turned into a byte on a pipe that the event loop watches, so quitting
// runs the shutdown on the main thread. A handler rather than a blocked mask: threads that the
// libraries start before main() (the BLAS pool) would not inherit the mask and would take the
// default, fatal action instead.
class QuitSignals {
 public:
  QuitSignals() = default;
  ~QuitSignals() {
    if (installed_) {
      sigaction(SIGINT, &previousInterrupt_, nullptr);
      sigaction(SIGTERM, &previousTerminate_, nullptr);
    }
    notifier_.reset();
    for (int& fd : pipe_) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
    writeEnd_.store(-1);
  }
  QuitSignals(const QuitSignals&) = delete;
  QuitSignals& operator=(const QuitSignals&) = delete;

  // Needs the application object; quits its event loop at the first signal.
  void watch() {
    if (::pipe2(pipe_, O_NONBLOCK | O_CLOEXEC) != 0) {
      appLogger("app").error("Could not watch the quit signals; SIGINT and SIGTERM end the program at once");
      return;
    }
    writeEnd_.store(pipe_[1]);
    notifier_ = std::make_unique<QSocketNotifier>(pipe_[0], QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] {
      unsigned char signal = 0;
      while (::read(pipe_[0], &signal, 1) == 1) {
        appLogger("app").info("Quitting on signal %{public}d", static_cast<int>(signal));
      }
      QCoreApplication::quit();
    });
    struct sigaction action {};
    action.sa_handler = &QuitSignals::handle;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    installed_ = sigaction(SIGINT, &action, &previousInterrupt_) == 0 &&
                 sigaction(SIGTERM, &action, &previousTerminate_) == 0;
  }

 private:
  // Async-signal-safe: one write to a non-blocking pipe.
  static void handle(int signal) {
    const int saved = errno;
    const int fd = writeEnd_.load();
    if (fd >= 0) {
      const unsigned char byte = static_cast<unsigned char>(signal);
      [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
    }
    errno = saved;
  }

  static inline std::atomic<int> writeEnd_{-1};
  int pipe_[2] = {-1, -1};
  bool installed_ = false;
  struct sigaction previousInterrupt_ {};
  struct sigaction previousTerminate_ {};
  std::unique_ptr<QSocketNotifier> notifier_;
};

// The desktop services the graph runs on, made before the graph and gone after it.
struct DesktopPlatform {
  X11Keyboard keyboard;
  NoSecureInput secureInput;
  PulseAudioSystem audioSystem;
  DesktopInsertionAdapters insertion{secureInput};
  QtHUDWindowSystem hudWindowSystem;
  QtStatusBar statusBar;
  QtUpdateUserDriver updateUserDriver;
  XdgAutostartLoginItem loginItems;
  SettingsPlatform settings{audioSystem, keyboard, loginItems, openSoundSettings,
                            [] { AccessibilityPermissionMonitor::openSettingsPane(); }};
};

// Our feed updater; the build's identity decides whether it runs on its own (see
// AppUpdateController). MURMLY_BUNDLE_IDENTIFIER is set by the build: a release build is
// "com.murmly.app".
UpdateServices makeUpdateServices(Executor& main, UserDefaults& defaults, DesktopPlatform& platform) {
  UpdateServices updates;
  updates.makeUpdater = [&main, &defaults, &platform](UpdaterDelegate& delegate) -> std::shared_ptr<SoftwareUpdater> {
    return FeedUpdater::create({main, WorkerPool::shared(), defaults, platform.updateUserDriver, MURMLY_VERSION,
                                Folders::applicationSupport() / "Updates"},
                               delegate);
  };
  updates.identity = {MURMLY_BUNDLE_IDENTIFIER, MURMLY_VERSION};
  updates.showAlert = showModalUpdateAlert;
  return updates;
}

// The construction-time objects, in their order: trigger keys, capture, the transcriber bound
// to the active speech model, the editor, the history and the speech-model store.
AppComponents makeDesktopComponents(Executor& main, UserDefaults& defaults, DesktopPlatform& platform) {
  AppComponents components;
  components.triggerKeyEngine = TriggerKeyEngine::create(TriggerKeyConfiguration::load(defaults),
                                                         {main, platform.keyboard, platform.secureInput});
  components.audioCaptureEngine = AVAudioEngineCapture::create({platform.audioSystem, main, defaults});

  const auto& catalog = SpeechModelDescriptor::catalog();
  auto backend = std::make_shared<ParakeetModelBackend>();
  components.transcriber = makeParakeetTranscriber(backend, resolveActiveSpeechModel(defaults));

  auto editingBackend = LocalEditingBackend::make(lm::makeProductionLanguageModelRuntime(), LanguageRecognizing::standard());
  auto isInstalled = [](const std::filesystem::path& folder) { return EditingModelFiles::isInstalled(folder); };
  auto verify = [](std::filesystem::path folder) { return EditingModelFiles::verify(std::move(folder)); };
  components.textEditor = LocalTextEditor::make(main, defaults, std::move(editingBackend), EditingModelFiles::directory(),
                                                isInstalled, verify, std::chrono::seconds(20));

  components.historyStore = std::make_shared<DictationHistoryStore>(DictationHistoryStore::defaultFileURL(), defaults);
  components.modelStore = SpeechModelStore::create(main, backend, catalog,
                                                   SpeechModelSelectionStore(defaults, HardwareProfile::current()));
  return components;
}

}  // namespace

bool hasDesktopSession() {
  const char* display = std::getenv("DISPLAY");
  return display != nullptr && *display != '\0';
}

int runDesktopApplication(const std::vector<std::string>& arguments) {
  QuitSignals quitSignals;
  std::vector<std::string> storage = arguments;
  std::vector<char*> argv;
  for (std::string& argument : storage) argv.push_back(argument.data());
  int argc = static_cast<int>(argv.size());
  QApplication application(argc, argv.data());
  // The HUD never takes the focus and the status menu is a popup: closing a window must not end
  // the program.
  QApplication::setQuitOnLastWindowClosed(false);
  quitSignals.watch();

  QtMainExecutor main;
  UserDefaults& defaults = UserDefaults::standard();
  // The speech engine downloads nothing until a download is explicitly asked for.
  ParakeetModelBackend::enterOfflineMode();
  {
    DesktopPlatform platform;
    AppDelegate delegate(
        AppServices{main, WorkerPool::shared(), defaults, platform.insertion.adapters(), platform.hudWindowSystem,
                    platform.statusBar, [] { QCoreApplication::quit(); }, makeUpdateServices(main, defaults, platform),
                    &platform.settings},
        makeDesktopComponents(main, defaults, platform));
    delegate.launch();
    appLogger("app").info("Murmly is listening for the trigger key");
    QApplication::exec();
    delegate.terminate();
  }
  return 0;
}

}  // namespace murmly
