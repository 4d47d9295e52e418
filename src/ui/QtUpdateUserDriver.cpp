/*
 * Shows update results in message boxes. The driver's methods share one helper that returns at
 * once, while the separate modal alert waits for its answer.
 */
#include "ui/QtUpdateUserDriver.h"

#include <QMessageBox>

namespace murmly {
namespace {

void showMessage(QMessageBox::Icon icon, const std::string& text, const std::string& informative) {
  // The box lives on the heap because open() returns while it is still on screen; WA_DeleteOnClose
  // then frees it, as no parent or caller holds it.
  auto* box = new QMessageBox(icon, QStringLiteral("Murmly"), QString::fromStdString(text), QMessageBox::Ok);
  box->setInformativeText(QString::fromStdString(informative));
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->open();
}

}  // namespace

void QtUpdateUserDriver::showUpToDate(const std::string& currentVersion) {
  showMessage(QMessageBox::Information, "You’re up to date!", "Murmly " + currentVersion + " is the newest version.");
}

void QtUpdateUserDriver::showUpdateDownloaded(const std::string& version, const std::filesystem::path& file) {
  showMessage(QMessageBox::Information, "Murmly " + version + " is available.",
              "It was downloaded and its signature verified: " + file.string() +
                  ". Murmly does not install updates on Linux; install it from this file.");
}

void QtUpdateUserDriver::showError(const std::string& message) {
  showMessage(QMessageBox::Warning, "Update failed.", message);
}

void showModalUpdateAlert(const std::string& message, const std::string& informativeText) {
  QMessageBox box(QMessageBox::Information, QStringLiteral("Murmly"), QString::fromStdString(message), QMessageBox::Ok);
  box.setInformativeText(QString::fromStdString(informativeText));
  // exec() runs its own event loop until the box closes, so a box on the stack lives long enough
  // and other events are still handled meanwhile.
  box.exec();
}

}  // namespace murmly
