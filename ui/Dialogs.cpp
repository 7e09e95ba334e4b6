/*
 * Builds the modal dialogs and carries their choices into the running program. A constructor fills
 * its controls from the terminal or its state; the settings dialogs then read the controls back in
 * accept(), put the choice to use and write it to the settings directory. A failed save is
 * reported by reportUnsaved(), after which the dialog still closes and the choice stays in use.
 * The helpers at the top come in two sets: setUpDialog() with fixed positions in dialog units, and
 * setUpFormDialog() with a form layout that finds its own size.
 */
#include "ui/Dialogs.h"

#include <QComboBox>
#include <QFormLayout>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QTimer>

#include <algorithm>
#include <vector>

#include "audio/CatKeying.h"
#include "audio/KeyingPort.h"
#include "audio/SoundDeviceLayer.h"
#include "engine/Terminal.h"
#include "torva/Version.h"
#include "engine/TerminalState.h"
#include "ui/SettingsFiles.h"

namespace torva {

namespace {

// Dialog units of an 8-point dialog font in pixels, as the templates give
// positions: about 1.5 px across and 1.625 px down per unit.
QRect units(int x, int y, int width, int height) {
  // Multiplied before dividing, since 13 / 8 alone would be 1 in integers; the rest is cut off.
  // units(6, 24, 132, 40) gives x 9, y 39 and a size of 198 x 65 pixels.
  return QRect(x * 3 / 2, y * 13 / 8, width * 3 / 2, height * 13 / 8);
}

// Width and height are in dialog units, not pixels. With an owner the dialog opens at the top left
// of the owner's contents; without one the window system places it.
void setUpDialog(QDialog& dialog, const char* title, int width, int height, QWidget* owner) {
  dialog.setWindowTitle(title);
  dialog.setModal(true);
  dialog.setFixedSize(units(0, 0, width, height).size());
  // This list replaces all the window's flags, so Qt::Dialog has to be in it: without a window
  // type, a dialog with an owner would become a plain child widget inside it.
  dialog.setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                        Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
  if (owner != nullptr) dialog.move(owner->geometry().topLeft());
}

// The dialog is the list's parent and deletes it, so the pointer the caller keeps owns nothing.
QListWidget* addList(QDialog& dialog, const char* name, QRect where) {
  auto* list = new QListWidget(&dialog);
  list->setObjectName(name);
  list->setGeometry(where);
  list->setSelectionMode(QAbstractItemView::SingleSelection);
  // A scroll bar that is there from the start keeps the room for the text the same, however many
  // entries a refill brings.
  list->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  return list;
}

// The caller chooses the horizontal alignment only; vertical centring is added to whatever is
// passed.
QLabel* addLabel(QDialog& dialog, const char* text, QRect where, Qt::Alignment align = Qt::AlignLeft) {
  auto* label = new QLabel(text, &dialog);
  label->setGeometry(where);
  label->setAlignment(align | Qt::AlignVCenter);
  return label;
}

// accept() is virtual, so the click runs the accept() of the dialog's own class, which applies and
// saves before it closes. As the default button it also answers the Enter key.
QPushButton* addOkButton(QDialog& dialog, QRect where) {
  auto* ok = new QPushButton("OK", &dialog);
  ok->setObjectName("ok");
  ok->setGeometry(where);
  ok->setDefault(true);
  QObject::connect(ok, &QPushButton::clicked, &dialog, &QDialog::accept);
  return ok;
}

// An index outside the list leaves nothing selected.
// The choice is in use either way; the operator learns that it will not
// survive a restart.
void reportUnsaved(QWidget& dialog, const char* what, const std::string& error) {
  QMessageBox::warning(&dialog, "Settings not saved",
                       QString("The %1 is in use but was not saved, so the next start will not have it.\n%2")
                           .arg(what, QString::fromStdString(error)));
}

// ComPortDialog passes a row worked out from a stored character, which need not name an entry,
// hence the range check. After row -1 selectedRow() gives -1 as well.
void selectRow(QListWidget& list, int row) {
  list.clearSelection();
  if (row >= 0 && row < list.count()) {
    list.setCurrentRow(row);
  } else {
    list.setCurrentRow(-1);
  }
}

// The list shortened to whole rows, so no entry shows cut in half; the
// scroll bar reaches the rest.
void fitWholeRows(QListWidget& list) {
  // Row 0 is measured for all rows, so an empty list keeps its height. With a height of 65, a
  // frame of 1 and rows of 17 pixels, (65 - 2) / 17 gives 3 rows and a new height of 3 x 17 + 2 =
  // 53. At least one row is kept, even if it is taller than the list was.
  if (list.count() == 0) return;
  const int row = list.sizeHintForRow(0);
  const int frame = 2 * list.frameWidth();
  if (row <= 0) return;
  const int rows = std::max(1, (list.height() - frame) / row);
  list.resize(list.width(), rows * row + frame);
}

// A device list of the sound card dialog: every listed device (the loop
// library's last, where the role may use it) and, marked, the selected one
// when the server does not list it. Each entry holds the device's index.
void fillDeviceList(QListWidget& list, const std::vector<DeviceEntry>& devices, bool loopAllowed, int selected) {
  // Clearing and refilling changes the selection several times; the list's own signals stay silent
  // until the function returns.
  const QSignalBlocker quiet(&list);
  list.clear();
  // Stays null when no entry added below has the selected index, as for -1 or for a loop device in
  // a list that may not use it; the list then ends with nothing selected.
  QListWidgetItem* chosen = nullptr;
  auto add = [&](const DeviceEntry& device) {
    QString text = QString::fromStdString(device.name);
    if (!device.present) text += " (missing)";
    auto* item = new QListWidgetItem(text, &list);
    // Rows and device indices differ, since missing devices are skipped and loop devices moved to
    // the end, so the index travels with the entry and selectedDevice() reads it from there.
    item->setData(Qt::UserRole, device.index);
    if (device.index == selected) chosen = item;
  };
  // A missing device is listed only while it is the selected one. With device 0 present and device
  // 1 missing, selecting 1 shows both, the second marked "(missing)"; selecting 0 shows device 0
  // alone.
  for (const DeviceEntry& device : devices) {
    if (!device.loop && (device.present || device.index == selected)) add(device);
  }
  for (const DeviceEntry& device : devices) {
    if (device.loop && loopAllowed) add(device);
  }
  fitWholeRows(list);
  list.clearSelection();
  // Making an entry current also selects it in a single-selection list; a null pointer leaves no
  // current entry.
  list.setCurrentItem(chosen);
}

// The device index of the list's selected entry; -1 (the server's default)
// when none is selected.
int selectedDevice(const QListWidget& list) {
  // The selection is asked and not the current item, because a list can have a current item that
  // is not selected.
  const auto selected = list.selectedItems();
  return selected.isEmpty() ? -1 : selected.first()->data(Qt::UserRole).toInt();
}

// The newer dialogs lay their fields out in a form of fixed size.
QFormLayout* setUpFormDialog(QDialog& dialog, const char* name, const char* title) {
  dialog.setObjectName(name);
  dialog.setWindowTitle(title);
  dialog.setModal(true);
  dialog.setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                        Qt::MSWindowsFixedSizeDialogHint);
  auto* form = new QFormLayout(&dialog);
  // The layout holds the dialog at the size its rows ask for, so no pixel sizes are given here and
  // the user cannot resize it.
  form->setSizeConstraint(QLayout::SetFixedSize);
  return form;
}

// The form's counterpart of addOkButton(): it sets no position, and the caller has to add the
// returned button to the form as a row.
QPushButton* addFormOkButton(QDialog& dialog) {
  auto* ok = new QPushButton("OK", &dialog);
  ok->setObjectName("ok");
  ok->setDefault(true);
  QObject::connect(ok, &QPushButton::clicked, &dialog, &QDialog::accept);
  return ok;
}

}  // namespace

// currentRow() would not do here: clearing a list's selection leaves its current row in place.
int selectedRow(const QListWidget& list) {
  const auto selected = list.selectedItems();
  return selected.isEmpty() ? -1 : list.row(selected.first());
}

// The device layer and the state are held by reference and must outlive the dialog. The lists are
// laid out as two pairs, the radio's above and the operator's below.
SoundCardDialog::SoundCardDialog(SoundDeviceLayer& devices, TerminalState& state,
                                 std::filesystem::path settingsDirectory, QWidget* owner)
    : QDialog(owner), devices_(devices), state_(state), settingsDirectory_(std::move(settingsDirectory)) {
  setObjectName("soundCardDialog");
  setUpDialog(*this, "Sound Card Selection", 293, 166, owner);
  addLabel(*this, "rx input", units(6, 8, 60, 8));
  rxInput_ = addList(*this, "rxInput", units(6, 24, 132, 40));
  addLabel(*this, "tx output", units(154, 9, 63, 8));
  txOutput_ = addList(*this, "txOutput", units(154, 24, 131, 40));
  addLabel(*this, "voice input", units(6, 81, 60, 8));
  voiceInput_ = addList(*this, "voiceInput", units(6, 99, 132, 40));
  addLabel(*this, "voice output", units(154, 81, 60, 8));
  voiceOutput_ = addList(*this, "voiceOutput", units(154, 99, 131, 40));
  addOkButton(*this, units(221, 147, 64, 14));
  auto* fallback = new QLabel("Nothing selected: the server's default device.", this);
  fallback->setObjectName("defaultDeviceNote");
  fallback->setGeometry(units(6, 147, 210, 14));

  // All four arguments are plain ints, so a swapped pair would compile unnoticed; the order is
  // that of fillLists(), tx output first, then rx input.
  fillLists(state_.txOutputDevice, state_.rxInputDevice, state_.voiceInputDevice, state_.voiceOutputDevice);
  // The lists follow the server while the dialog is open; what is selected
  // here stays selected.
  auto* refresh = new QTimer(this);
  // The change counter is compared first, so the lists are rebuilt only after a change and
  // otherwise keep their scroll position. The selections come from the lists and not from state_,
  // which does not yet hold what the operator has picked since opening. The timer is a child of
  // the dialog and ends with it.
  connect(refresh, &QTimer::timeout, this, [this] {
    if (devices_.listChanges() == listChangesShown_) return;
    fillLists(selectedDevice(*txOutput_), selectedDevice(*rxInput_), selectedDevice(*voiceInput_),
              selectedDevice(*voiceOutput_));
  });
  refresh->start(kRefreshInterval);
}

void SoundCardDialog::fillLists(int txOutput, int rxInput, int voiceInput, int voiceOutput) {
  // The counter is read before the entries: a change that falls in between leaves an old count
  // here, and the next timer tick refills the lists. Read afterwards, it would count that change
  // as already shown.
  listChangesShown_ = devices_.listChanges();
  const std::vector<DeviceEntry> outputs = devices_.deviceEntries(WaveDirection::Output);
  const std::vector<DeviceEntry> inputs = devices_.deviceEntries(WaveDirection::Input);
  // Only the radio side may use the loop library's devices.
  fillDeviceList(*txOutput_, outputs, true, txOutput);
  fillDeviceList(*rxInput_, inputs, true, rxInput);
  fillDeviceList(*voiceInput_, inputs, false, voiceInput);
  fillDeviceList(*voiceOutput_, outputs, false, voiceOutput);
}

// All four choices go into the state first, -1 where nothing is selected. Only the two devices in
// use now are switched here: with txActive 1 the tx output and the voice input, otherwise the
// voice output and the rx input.
void SoundCardDialog::accept() {
  state_.txOutputDevice = selectedDevice(*txOutput_);
  state_.rxInputDevice = selectedDevice(*rxInput_);
  state_.voiceInputDevice = selectedDevice(*voiceInput_);
  state_.voiceOutputDevice = selectedDevice(*voiceOutput_);
  // The running cycle's pair now; the other pair at the next switch. Each
  // waits as the cycle's own selection does: only the radio side paces the
  // cycle, so a missing voice device cannot hold up the radio.
  if (state_.txActive == 1) {
    // The flag is true for the radio's device and false for the operator's, in both branches.
    devices_.selectOutputDevice(state_.txOutputDevice, true, DeviceRole::TxOutput);
    devices_.selectInputDevice(state_.voiceInputDevice, false, DeviceRole::VoiceInput);
  } else {
    devices_.selectOutputDevice(state_.voiceOutputDevice, false, DeviceRole::VoiceOutput);
    devices_.selectInputDevice(state_.rxInputDevice, true, DeviceRole::RxInput);
  }
  // The file numbers the devices as it always did; the names beside it
  // find them again after the server's list changed.
  const DeviceChoices stored{devices_.storedNumber(WaveDirection::Output, state_.txOutputDevice),
                             devices_.storedNumber(WaveDirection::Input, state_.voiceInputDevice),
                             devices_.storedNumber(WaveDirection::Output, state_.voiceOutputDevice),
                             devices_.storedNumber(WaveDirection::Input, state_.rxInputDevice)};
  // Both structures are filled by position, in the order tx output, voice input, voice output, rx
  // input. That is not the order of fillLists(), and number and name must stay in step to describe
  // the same device.
  const DeviceNames names{devices_.outputDeviceName(state_.txOutputDevice),
                          devices_.inputDeviceName(state_.voiceInputDevice),
                          devices_.outputDeviceName(state_.voiceOutputDevice),
                          devices_.inputDeviceName(state_.rxInputDevice)};
  std::string error;
  if (!saveDeviceSettings(settingsDirectory_, stored, names, &error)) {
    reportUnsaved(*this, "sound card selection", error);
  }
  // The warning box above blocks until it is dismissed, so the dialog closes only after the
  // operator has seen it.
  QDialog::accept();
}

// A row's number is the choice itself: row 0 is no port, row n is "Com n", and the character '0'
// plus the row is what gets applied and saved. Entries must therefore not be reordered or left
// out. byIdDirectory is needed only while the entries are built, so it is not kept.
ComPortDialog::ComPortDialog(Terminal& terminal, std::filesystem::path settingsDirectory,
                             const std::string& byIdDirectory, QWidget* owner)
    : QDialog(owner), terminal_(terminal), settingsDirectory_(std::move(settingsDirectory)) {
  setObjectName("comPortDialog");
  setUpDialog(*this, "Set Comport", 118, 111, owner);
  // Wider than the template: each entry also shows the device it stands for.
  setFixedSize(units(0, 0, 230, 111).size());
  addLabel(*this, "Select Com Port for PTT", units(7, 7, 216, 8), Qt::AlignHCenter);
  ports_ = addList(*this, "ports", units(7, 23, 180, 75));
  addOkButton(*this, units(195, 28, 28, 64));

  // Has to be the first entry, as row 0 stands for the choice '0'.
  ports_->addItem("None ");
  const auto& paths = terminal_.keying().devicePaths();
  for (int n = 1; n <= 8; ++n) {
    QString entry = QString("Com %1").arg(n);
    // All eight ports are offered even when fewer paths are known. With two paths, "Com 1" and
    // "Com 2" show theirs, paths[0] and paths[1], and "Com 3" onwards stand alone.
    if (static_cast<std::size_t>(n) <= paths.size()) {
      const std::string& path = paths[n - 1];
      entry += "  " + QString::fromStdString(path);
      // The name found in byIdDirectory is added for the operator to read; an empty one is left
      // out. The choice does not depend on it.
      const std::string stable = stableSerialName(path, byIdDirectory);
      if (!stable.empty()) entry += "  " + QString::fromStdString(stable);
    }
    ports_->addItem(entry);
  }
  fitWholeRows(*ports_);
  // The reverse of the sum in accept(): '3' marks row 3, "Com 3", and the character before '0'
  // gives -1 and marks nothing.
  selectRow(*ports_, terminal_.state().keyingPortChoice - '0');
}

void ComPortDialog::accept() {
  // Nothing selected gives the character before '0', which opens no port.
  const char choice = static_cast<char>('0' + selectedRow(*ports_));
  std::string error;
  // The result is kept and not acted on at once: chooseKeyingPort() stands first in the condition
  // below, so the port is put to use even when this save failed.
  bool saved = saveKeyingPort(settingsDirectory_, choice, &error);
  // A port chosen here means keying by its lines, whatever Rig Control said.
  if (terminal_.chooseKeyingPort(choice) && saved) {
    // Reached only when chooseKeyingPort() returned true and the port was saved. keyingChoice() is
    // asked after that call, so the file gets the keying choice as it stands now. One message at
    // the end covers both saves.
    saved = saveRigControl(settingsDirectory_, terminal_.keyingChoice(), &error);
  }
  if (!saved) reportUnsaved(*this, "keying port", error);
  QDialog::accept();
}

// The combo boxes carry their values as item data, which accept() reads back, so texts and order
// of entries may change without changing what is stored. terminal is held by reference and must
// outlive the dialog.
RigControlDialog::RigControlDialog(Terminal& terminal, std::filesystem::path settingsDirectory, QWidget* owner)
    : QDialog(owner), terminal_(terminal), settingsDirectory_(std::move(settingsDirectory)) {
  QFormLayout* form = setUpFormDialog(*this, "rigControlDialog", "Rig Control");

  method_ = new QComboBox(this);
  method_->setObjectName("method");
  method_->addItem("None", static_cast<int>(PttMethod::None));
  method_->addItem("Serial port RTS and DTR (Settings, ComPort)", static_cast<int>(PttMethod::Serial));
  method_->addItem("CAT command through Hamlib", static_cast<int>(PttMethod::Cat));
  method_->setToolTip("How the transmitter is switched to transmit");
  form->addRow("PTT method", method_);

  const KeyingChoice& current = terminal_.keyingChoice();
  model_ = new QComboBox(this);
  model_->setObjectName("model");
  model_->setMaxVisibleItems(20);
  for (const RigModel& rig : rigModels()) {
    model_->addItem(QString("%1  %2").arg(rig.model).arg(QString::fromStdString(rig.name)), rig.model);
  }
  // A chosen model missing from the list gets an entry of its own. Without it the box would fall
  // back to the first entry, and OK would replace the operator's model with that one. Model 0
  // means none chosen yet.
  if (current.rig.model != 0 && model_->findData(current.rig.model) < 0) {
    model_->addItem(QString("%1  (not known to this Hamlib)").arg(current.rig.model), current.rig.model);
  }
  // NET rigctl (a rigctld elsewhere) is the usual first choice.
  const int shownModel = current.rig.model != 0 ? current.rig.model : 2;
  // findData() gives -1 for a model that is not listed; the first entry is shown then.
  model_->setCurrentIndex(std::max(0, model_->findData(shownModel)));
  model_->setToolTip("Hamlib's rig model (as rigctl -l lists them); 2 reaches a rigctld");
  form->addRow("Rig model", model_);

  port_ = new QLineEdit(this);
  port_->setObjectName("port");
  port_->setMaxLength(static_cast<int>(kRigPortLength));
  port_->setPlaceholderText("/dev/ttyUSB0, or localhost:4532 for rigctld");
  port_->setText(QString::fromStdString(current.rig.port));
  port_->setToolTip("The rig's serial device, or host:port of a rigctld; empty for the model's default");
  form->addRow("Port or host:port", port_);

  speed_ = new QComboBox(this);
  speed_->setObjectName("speed");
  speed_->addItem("Model default", 0);
  for (const int speed : kSpeeds) speed_->addItem(QString::number(speed), speed);
  // A speed outside kSpeeds, say 14400, is added as the last entry, so it is shown and OK keeps
  // it. The search on the next line therefore finds an entry in every case.
  if (speed_->findData(current.rig.speed) < 0) speed_->addItem(QString::number(current.rig.speed), current.rig.speed);
  speed_->setCurrentIndex(speed_->findData(current.rig.speed));
  speed_->setToolTip("Serial speed of the rig's CAT port [baud]");
  form->addRow("Baud", speed_);

  // Whatever the method: with None the rig's VOX keys on the audio sent.
  timeout_ = new QSpinBox(this);
  timeout_->setObjectName("timeout");
  // Set before the value, because setValue() limits what it is given to the range in force.
  timeout_->setRange(0, kMaxTxTimeoutMinutes);
  timeout_->setSuffix(" min");
  // The spin box shows this text in place of its minimum, so 0 reads "Off" and not "0 min".
  timeout_->setSpecialValueText("Off");
  timeout_->setValue(current.txTimeoutMinutes);
  timeout_->setToolTip("A transmission that lasts this long ends by itself, as if TX were pressed again, so a "
                       "stuck key or a forgotten TX cannot hold the transmitter on air; the text line counts down "
                       "its last 10 seconds. 0: off");
  form->addRow("Transmit time-out", timeout_);

  form->addRow(addFormOkButton(*this));

  // The method is set before the signal is connected, so the fields are brought into line by the
  // direct call to showMethod() below, which is also needed when the index does not change.
  method_->setCurrentIndex(method_->findData(static_cast<int>(current.method)));
  connect(method_, &QComboBox::currentIndexChanged, this, [this] { showMethod(); });
  showMethod();
  // setUpFormDialog() does not place the dialog as setUpDialog() does, so it is moved to its owner
  // here.
  if (owner != nullptr) move(owner->geometry().topLeft());
}

// Only CAT keying uses the model, port and speed. Disabled fields keep their contents and accept()
// still reads them, so choosing another method does not lose the rig's settings.
void RigControlDialog::showMethod() {
  const bool cat = method_->currentData().toInt() == static_cast<int>(PttMethod::Cat);
  model_->setEnabled(cat);
  port_->setEnabled(cat);
  speed_->setEnabled(cat);
}

void RigControlDialog::accept() {
  KeyingChoice choice;
  choice.method = static_cast<PttMethod>(method_->currentData().toInt());
  choice.rig.model = model_->currentData().toInt();
  // Control characters would make the file unreadable; blanks at the ends
  // are typing slips.
  QString port = port_->text().trimmed();
  // Removes control characters anywhere in the text, so a pasted tab in "local\thost:4532" leaves
  // "localhost:4532". A blank inside the text (0x20) stays.
  port.removeIf([](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7f; });
  choice.rig.port = port.toStdString();
  choice.rig.speed = speed_->currentData().toInt();
  choice.txTimeoutMinutes = timeout_->value();
  // Applied before it is saved, so the choice holds for this run even if the file cannot be
  // written.
  terminal_.setKeyingChoice(choice);
  std::string error;
  if (!saveRigControl(settingsDirectory_, choice, &error)) reportUnsaved(*this, "rig control", error);
  QDialog::accept();
}

ReceiverDialog::ReceiverDialog(Terminal& terminal, std::filesystem::path settingsDirectory, QWidget* owner)
    : QDialog(owner), terminal_(terminal), settingsDirectory_(std::move(settingsDirectory)) {
  QFormLayout* form = setUpFormDialog(*this, "receiverDialog", "Receiver");
  receiver_ = new QComboBox(this);
  receiver_->setObjectName("receiver");
  receiver_->addItem("Standard: the original receiver", static_cast<int>(ReceiverKind::Standard));
  receiver_->addItem("Enhanced: holds sync through fades, fewer bit errors", static_cast<int>(ReceiverKind::Enhanced));
  // The entry is found by its kind and not by its row, so the order of the two entries does not
  // matter.
  receiver_->setCurrentIndex(receiver_->findData(static_cast<int>(terminal_.receiver())));
  receiver_->setToolTip("The enhanced receiver (the default) makes fewer bit errors, never slips a frame in "
                        "fades and gives clearer speech; it plays 80 ms later");
  form->addRow("Receiver", receiver_);
  form->addRow(addFormOkButton(*this));
  if (owner != nullptr) move(owner->geometry().topLeft());
}

// The terminal and the settings file use separate types for the receiver, so the kind is
// translated for the file; whatever is not Standard is stored as Enhanced.
void ReceiverDialog::accept() {
  const auto kind = static_cast<ReceiverKind>(receiver_->currentData().toInt());
  terminal_.setReceiver(kind);
  std::string error;
  if (!saveReceiver(settingsDirectory_,
                    kind == ReceiverKind::Standard ? StoredReceiver::Standard : StoredReceiver::Enhanced, &error)) {
    reportUnsaved(*this, "receiver choice", error);
  }
  QDialog::accept();
}

CallsignDialog::CallsignDialog(Terminal& terminal,
                               std::filesystem::path settingsDirectory, QWidget* owner)
    : QDialog(owner), terminal_(terminal), settingsDirectory_(std::move(settingsDirectory)) {
  setObjectName("callsignDialog");
  setUpDialog(*this, "Set Callsign", 227, 66, owner);
  edit_ = new QLineEdit(this);
  edit_->setObjectName("callsign");
  edit_->setGeometry(units(7, 21, 213, 14));
  // The callsign is handled as Latin-1 here and in accept(), one byte per character, so a length
  // in bytes is also a length in characters.
  edit_->setText(QString::fromLatin1(terminal_.callsign().c_str()));
  QLabel* label = addLabel(*this, "&Your callsign", units(7, 8, 213, 10));
  label->setObjectName("callsignLabel");
  // Ties the label's "&Y" shortcut to the field: Alt+Y puts the cursor there.
  label->setBuddy(edit_);
  addOkButton(*this, units(170, 45, 50, 14));
}

void CallsignDialog::accept() {
  // Text that Latin-1 cannot express is not preserved. At most kCallsignReadLength bytes of the
  // result go to setCallsign(); anything typed beyond that is dropped.
  QByteArray text = edit_->text().toLatin1();
  // Upper case from here on, on air and in the file.
  const std::string& callsign =
      terminal_.setCallsign(std::string(text.constData(), std::min<std::size_t>(text.size(), kCallsignReadLength)));
  std::string error;
  // Saves what setCallsign() returned and not what was typed, so the file agrees with the callsign
  // in use.
  if (!saveCallsign(settingsDirectory_, callsign, &error)) reportUnsaved(*this, "callsign", error);
  QDialog::accept();
}

// The version is joined in by the compiler, so TORVA_VERSION has to be a string literal.
const char* const AboutDialog::kCredits =
    "TORVA   V" TORVA_VERSION "\n"
    "\n"
    "Digital voice for HF radio: 1350 bit/s speech\n"
    "on 15 carriers, 75 Hz apart, in one SSB channel.\n"
    "\n"
    "Written for radio amateurs, to be used under\n"
    "the terms of an amateur radio licence.\n"
    "\n"
    "Thanks to everyone who tested it on the air.";

// There is nothing to apply or save, so the close button goes straight to the accept() of QDialog.
AboutDialog::AboutDialog(QWidget* owner) : QDialog(owner) {
  setObjectName("aboutDialog");
  setUpDialog(*this, "About", 252, 142, owner);
  auto* text = new QPlainTextEdit(this);
  text->setObjectName("credits");
  text->setGeometry(units(7, 7, 238, 114));
  text->setReadOnly(true);
  text->setPlainText(kCredits);
  // QPlainTextEdit has no alignment setting of its own; the document's default text option centres
  // every line.
  QTextOption centred(Qt::AlignHCenter);
  text->document()->setDefaultTextOption(centred);
  auto* close = new QPushButton("Close", this);
  close->setObjectName("close");
  close->setGeometry(units(7, 127, 238, 11));
  connect(close, &QPushButton::clicked, this, &QDialog::accept);
}

}  // namespace torva
