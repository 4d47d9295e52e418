#include "app/DesktopApplication.h"

#include <QApplication>
#include <QSocketNotifier>

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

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
#include "speech/HardwareProfile.h"
#include "speech/ModelProbeMode.h"
#include "speech/ParakeetModelBackend.h"
#include "speech/SpeechModelSelectionStore.h"
#include "speech/SpeechModelStore.h"
#include "support/Logger.h"
#include "support/UserDefaults.h"
#include "support/WorkerPool.h"
#include "trigger/TriggerKeyConfiguration.h"
#include "ui/QtHUDWindowSystem.h"

namespace murmly {
namespace {

// SIGINT and SIGTERM arrive through a descriptor the event loop watches, so quitting runs the
// shutdown on the main thread. The signals are blocked before any thread starts: threads inherit
// the mask, so none of them is picked to take the default (fatal) action instead.
class QuitSignals {
 public:
  QuitSignals() {
    sigemptyset(&mask_);
    sigaddset(&mask_, SIGINT);
    sigaddset(&mask_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &mask_, &previous_);
  }
  ~QuitSignals() {
    notifier_.reset();
    if (fd_ >= 0) ::close(fd_);
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  QuitSignals(const QuitSignals&) = delete;
  QuitSignals& operator=(const QuitSignals&) = delete;

  // Needs the application object; quits its event loop at the first signal.
  void watch() {
    fd_ = ::signalfd(-1, &mask_, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd_ < 0) {
      appLogger("app").error("Could not watch the quit signals; SIGINT and SIGTERM will be ignored");
      return;
    }
    notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] {
      signalfd_siginfo info{};
      while (::read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        appLogger("app").info("Quitting on signal %{public}d", static_cast<int>(info.ssi_signo));
      }
      QCoreApplication::quit();
    });
  }

 private:
  sigset_t mask_{};
  sigset_t previous_{};
  int fd_ = -1;
  std::unique_ptr<QSocketNotifier> notifier_;
};

// The desktop services the graph runs on, made before the graph and gone after it.
struct DesktopPlatform {
  X11Keyboard keyboard;
  NoSecureInput secureInput;
  PulseAudioSystem audioSystem;
  DesktopInsertionAdapters insertion{secureInput};
  QtHUDWindowSystem hudWindowSystem;
};

// The construction-time objects, in their order: trigger keys, capture, the transcriber bound
// to the active speech model, the editor, the history and the speech-model store.
AppComponents makeDesktopComponents(Executor& main, UserDefaults& defaults, DesktopPlatform& platform) {
  AppComponents components;
  components.triggerKeyEngine = TriggerKeyEngine::create(TriggerKeyConfiguration::load(defaults),
                                                         {main, platform.keyboard, platform.secureInput});
  components.audioCaptureEngine = AVAudioEngineCapture::create({platform.audioSystem, main, defaults});

  const auto& catalog = SpeechModelDescriptor::catalog();
  auto backend = std::make_shared<ParakeetModelBackend>();
  SpeechModelSelectionStore transcriberSelection(defaults, HardwareProfile::current());
  SpeechModelDescriptor active = SpeechModelDescriptor::descriptor(transcriberSelection.resolveActiveModel(catalog))
                                     .value_or(SpeechModelDescriptor::balanced());
  components.transcriber = makeParakeetTranscriber(backend, std::move(active));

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
  // The HUD is the only window and never takes the focus: closing it must not end the program.
  QApplication::setQuitOnLastWindowClosed(false);
  quitSignals.watch();

  QtMainExecutor main;
  UserDefaults& defaults = UserDefaults::standard();
  // The speech engine downloads nothing until a download is explicitly asked for.
  ParakeetModelBackend::enterOfflineMode();
  {
    DesktopPlatform platform;
    AppDelegate delegate(
        AppServices{main, WorkerPool::shared(), defaults, platform.insertion.adapters(), platform.hudWindowSystem},
        makeDesktopComponents(main, defaults, platform));
    delegate.launch();
    appLogger("app").info("Murmly is listening for the trigger key");
    QApplication::exec();
    delegate.terminate();
  }
  return 0;
}

}  // namespace murmly
