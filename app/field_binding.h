// Data exchange between a dialog's members and its controls, in a fixed
// order: reading stops at the first field whose text does not convert (its
// message is shown and it gets the focus); the fields before it keep their
// new values, it and those after it their old ones.
#pragma once

#include <QCheckBox>
#include <QDialog>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QString>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tolvane {

// The framework's message box for a field that does not convert (tests
// replace it through SetMessageBoxHandler).
void ShowFieldMessage(const QString& text);

class FieldBindings {
 public:
  void text(QLineEdit* edit, std::string* value);
  void text(QPlainTextEdit* edit, std::string* value);
  // An integer from `min` to `max`; the message names the field and range.
  void integer(QLineEdit* edit, int* value, const QString& message, int min, int max);
  void byte(QLineEdit* edit, uint8_t* value, const QString& message);
  void unsigned32(QLineEdit* edit, uint32_t* value, const QString& message);
  void check(QCheckBox* box, bool* value);

  // Controls to members; false when a field failed (its message shown
  // unless `quiet`).
  bool read(bool quiet = false);
  // Members to controls.
  void write();

 private:
  struct Binding {
    std::function<bool(bool quiet)> read;
    std::function<void()> write;
  };
  std::vector<Binding> m_bindings;
};

// A dialog whose members are exchanged with its controls through bindings
// (GUI thread only).
class ExchangeDialog : public QDialog {
 public:
  using QDialog::QDialog;

  // Members to controls (false: always succeeds), or controls to members
  // (true: false when a field failed).
  bool UpdateData(bool save_and_validate);
  // Controls to members without a message for a field that fails (its old
  // value stays): for quitting.
  void ReadQuietly() { m_fields.read(true); }

 protected:
  FieldBindings m_fields;
};

}  // namespace tolvane
