// Tolvane's text conversions: the program's UTF-8 literals as QString, and
// code page 936 where the protocol carries it (the submit dialog's content,
// converted by text/text.h; characters that do not convert are skipped).
// Pure functions; any thread.
#pragma once

#include <QString>
#include <string>

namespace tolvane {

inline QString u(const char* text) {
  return QString::fromUtf8(text);
}

// The label both dialogs give their 退出 button.
inline constexpr const char* kExitLabel = "退出(&X)";

std::string ToGbk(const QString& text);

}  // namespace tolvane
