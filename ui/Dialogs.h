#pragma once
// The four modal dialogs of the main window. Each fills its controls from
// the current values when it opens; OK applies the change to the running
// terminal at once and saves it; a close request changes nothing.

#include <QDialog>

#include <filesystem>
#include <string>

class QListWidget;
class QLineEdit;

namespace torva {

class KeyingPort;
class Terminal;
class SoundDeviceLayer;
struct TerminalState;

// The selected row of a single-selection list, -1 when none is selected.
int selectedRow(const QListWidget& list);

class SoundCardDialog : public QDialog {
  Q_OBJECT

 public:
  SoundCardDialog(SoundDeviceLayer& devices, TerminalState& state, std::filesystem::path settingsDirectory,
                  QWidget* owner);
  void accept() override;

 private:
  SoundDeviceLayer& devices_;
  TerminalState& state_;
  const std::filesystem::path settingsDirectory_;
  QListWidget* txOutput_;
  QListWidget* rxInput_;
  QListWidget* voiceInput_;
  QListWidget* voiceOutput_;
};

class ComPortDialog : public QDialog {
  Q_OBJECT

 public:
  ComPortDialog(KeyingPort& keying, TerminalState& state, std::filesystem::path settingsDirectory,
                const std::string& byIdDirectory, QWidget* owner);
  void accept() override;

 private:
  KeyingPort& keying_;
  TerminalState& state_;
  const std::filesystem::path settingsDirectory_;
  QListWidget* ports_;
};

class CallsignDialog : public QDialog {
  Q_OBJECT

 public:
  CallsignDialog(Terminal& terminal, std::filesystem::path settingsDirectory,
                 QWidget* owner);
  void accept() override;

 private:
  Terminal& terminal_;
  const std::filesystem::path settingsDirectory_;
  QLineEdit* edit_;
};

class AboutDialog : public QDialog {
  Q_OBJECT

 public:
  static const char* const kCredits;
  explicit AboutDialog(QWidget* owner);
};

}  // namespace torva
