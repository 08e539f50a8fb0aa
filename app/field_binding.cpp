#include "app/field_binding.h"

#include <QMessageBox>

#include "app/event_log.h"

namespace tolvane {

void ShowFieldMessage(const QString& text) {
  MessageBoxF("%s", text.toUtf8().constData());
}

namespace {

// An unsigned decimal number within `max`, or false.
bool parse_unsigned(const QString& text, uint64_t max, uint64_t& out) {
  // out stays untouched on failure. " 255 " with max 255 gives 255; "256", an empty text and "12a"
  // return false.
  QString t = text.trimmed();
  if (t.isEmpty()) return false;
  bool ok = false;
  qulonglong v = t.toULongLong(&ok, 10);
  if (!ok || v > max) return false;
  out = v;
  return true;
}

template <typename Edit>
bool fail(Edit* edit, const QString& message, bool quiet) {
  // Returns false in both modes so that a reader can return its result directly; quiet leaves out
  // the message and the focus change.
  if (quiet) return false;
  ShowFieldMessage(message);
  edit->setFocus();
  return false;
}

}  // namespace

void FieldBindings::text(QLineEdit* edit, std::string* value) {
  m_bindings.push_back({[=](bool) {
                          *value = edit->text().toStdString();
                          return true;
                        },
                        [=] { edit->setText(QString::fromStdString(*value)); }});
}

void FieldBindings::text(QPlainTextEdit* edit, std::string* value) {
  m_bindings.push_back({[=](bool) {
                          *value = edit->toPlainText().toStdString();
                          return true;
                        },
                        [=] { edit->setPlainText(QString::fromStdString(*value)); }});
}

void FieldBindings::integer(QLineEdit* edit, int* value, const QString& message, int min, int max) {
  m_bindings.push_back({[=](bool quiet) {
                          bool ok = false;
                          int v = edit->text().trimmed().toInt(&ok, 10);
                          // v is checked before it is stored, so a rejected text such as "70000"
                          // for 0 to 65535 leaves the member at its old value. toInt itself fails
                          // on an empty text or one too large for int.
                          if (!ok || v < min || v > max) return fail(edit, message, quiet);
                          *value = v;
                          return true;
                        },
                        [=] { edit->setText(QString::number(*value)); }});
}

void FieldBindings::byte(QLineEdit* edit, uint8_t* value, const QString& message) {
  m_bindings.push_back({[=](bool quiet) {
                          uint64_t v = 0;
                          if (!parse_unsigned(edit->text(), 255, v))
                            return fail(edit, message, quiet);
                          *value = static_cast<uint8_t>(v);
                          return true;
                        },
                        [=] { edit->setText(QString::number(*value)); }});
}

void FieldBindings::unsigned32(QLineEdit* edit, uint32_t* value, const QString& message) {
  m_bindings.push_back({[=](bool quiet) {
                          uint64_t v = 0;
                          if (!parse_unsigned(edit->text(), 0xFFFFFFFFull, v))
                            return fail(edit, message, quiet);
                          *value = static_cast<uint32_t>(v);
                          return true;
                        },
                        [=] { edit->setText(QString::number(*value)); }});
}

void FieldBindings::check(QCheckBox* box, bool* value) {
  m_bindings.push_back({[=](bool) {
                          *value = box->isChecked();
                          return true;
                        },
                        [=] { box->setChecked(*value); }});
}

bool FieldBindings::read(bool quiet) {
  bool ok = true;
  for (const Binding& b : m_bindings) {
    if (!b.read(quiet)) {
      // Stops with the fields before this one already stored; a caller that gets false must not
      // take the members as unchanged.
      if (!quiet) return false;
      ok = false;  // quietly: the others are still read
    }
  }
  return ok;
}

void FieldBindings::write() {
  for (const Binding& b : m_bindings) b.write();
}

bool ExchangeDialog::UpdateData(bool save_and_validate) {
  if (!save_and_validate) {
    m_fields.write();
    return true;
  }
  return m_fields.read();
}

}  // namespace tolvane
