#pragma once
// The modal dialogs of the main window. Each fills its controls from
// the current values when it opens; OK applies the change to the running
// terminal at once and saves it; a close request changes nothing.

#include <QDialog>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

class QComboBox;
class QListWidget;
class QLineEdit;
class QSpinBox;

namespace torva {

class KeyingPort;
class Terminal;
class SoundDeviceLayer;
struct TerminalState;

// The selected row of a single-selection list, -1 when none is selected.
int selectedRow(const QListWidget& list);

// The four device lists show every device the server lists, and a chosen
// device it does not list as "name (missing)", still chosen: OK keeps it,
// and the terminal waits for it. They follow the server while open.
class SoundCardDialog : public QDialog {
  Q_OBJECT

 public:
  // How often an open dialog looks whether the device lists changed.
  static constexpr std::chrono::milliseconds kRefreshInterval{200};

  SoundCardDialog(SoundDeviceLayer& devices, TerminalState& state, std::filesystem::path settingsDirectory,
                  QWidget* owner);
  void accept() override;

 private:
  // The lists as the layer has them now, with these devices selected.
  void fillLists(int txOutput, int rxInput, int voiceInput, int voiceOutput);

  SoundDeviceLayer& devices_;
  TerminalState& state_;
  const std::filesystem::path settingsDirectory_;
  uint64_t listChangesShown_ = 0;
  QListWidget* txOutput_;
  QListWidget* rxInput_;
  QListWidget* voiceInput_;
  QListWidget* voiceOutput_;
};

class ComPortDialog : public QDialog {
  Q_OBJECT

 public:
  ComPortDialog(Terminal& terminal, std::filesystem::path settingsDirectory, const std::string& byIdDirectory,
                QWidget* owner);
  void accept() override;

 private:
  Terminal& terminal_;
  const std::filesystem::path settingsDirectory_;
  QListWidget* ports_;
};

// How the transmitter is keyed: no keying, the serial lines of the Set
// Comport choice, or CAT through Hamlib (rig model, port or host:port,
// speed); and the transmit time-out [minutes], 0 for none. OK applies it
// at once and saves "rig.txt".
class RigControlDialog : public QDialog {
  Q_OBJECT

 public:
  // The speeds offered besides the model's default (0).
  static constexpr int kSpeeds[] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};

  RigControlDialog(Terminal& terminal, std::filesystem::path settingsDirectory, QWidget* owner);
  void accept() override;

 private:
  void showMethod();

  Terminal& terminal_;
  const std::filesystem::path settingsDirectory_;
  QComboBox* method_;
  QComboBox* model_;
  QLineEdit* port_;
  QComboBox* speed_;
  QSpinBox* timeout_;
};

// Which receiver decodes: the enhanced one or the standard one.
class ReceiverDialog : public QDialog {
  Q_OBJECT

 public:
  ReceiverDialog(Terminal& terminal, std::filesystem::path settingsDirectory, QWidget* owner);
  void accept() override;

 private:
  Terminal& terminal_;
  const std::filesystem::path settingsDirectory_;
  QComboBox* receiver_;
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
