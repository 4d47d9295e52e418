// A small window of text fields for the desktop adapter tests, run as a process of its own (an
// application that blocks while the test reads it over AT-SPI or the clipboard must not be the
// test itself). It reads commands on standard input, one per line, and answers on standard
// output:
//   focus plain|password     gives that field the keyboard focus          -> "ok"
//   set CARET TEXT           sets the plain field's text and caret        -> "ok"
//   quit
// It prints "ready" once its window is active and "text:" + the plain field's text on every change.
#include <QApplication>
#include <QLineEdit>
#include <QSocketNotifier>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <unistd.h>

#include <iostream>
#include <string>

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QApplication::setApplicationName("murmly-test-field");
  QWidget window;
  window.setWindowTitle("Murmly test field");
  auto* layout = new QVBoxLayout(&window);
  auto* plain = new QLineEdit;
  plain->setAccessibleName("plain");
  auto* password = new QLineEdit;
  password->setAccessibleName("password");
  password->setEchoMode(QLineEdit::Password);
  layout->addWidget(plain);
  layout->addWidget(password);
  window.resize(400, 120);
  window.show();
  window.activateWindow();
  plain->setFocus();

  QObject::connect(plain, &QLineEdit::textChanged,
                   [](const QString& text) { std::cout << "text:" << text.toStdString() << std::endl; });

  QTimer readiness;
  QObject::connect(&readiness, &QTimer::timeout, [&] {
    if (!window.isActiveWindow()) {
      window.activateWindow();
      return;
    }
    readiness.stop();
    std::cout << "ready" << std::endl;
  });
  readiness.start(50);

  std::string pending;
  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  QObject::connect(&input, &QSocketNotifier::activated, [&] {
    char buffer[4096];
    const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (got <= 0) {
      application.quit();
      return;
    }
    pending.append(buffer, static_cast<std::size_t>(got));
    std::size_t end = 0;
    while ((end = pending.find('\n')) != std::string::npos) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (line == "quit") {
        application.quit();
        return;
      }
      if (line == "focus plain" || line == "focus password") {
        window.activateWindow();
        (line == "focus plain" ? plain : password)->setFocus();
      } else if (line.rfind("set ", 0) == 0) {
        const std::size_t space = line.find(' ', 4);
        const int caret = std::stoi(line.substr(4, space - 4));
        const std::string text = space == std::string::npos ? std::string() : line.substr(space + 1);
        const QSignalBlocker quiet(plain);
        plain->setText(QString::fromStdString(text));
        plain->setCursorPosition(caret);
      }
      std::cout << "ok" << std::endl;
    }
  });
  return application.exec();
}
