#include "app/gbk.h"

#include "tools/text.h"

namespace tolvane {

std::string ToGbk(const QString& text) { return kestrix::tool::utf8_to_gbk(text.toStdString()); }

QString FromGbk(const std::string& bytes) { return QString::fromStdString(kestrix::tool::gbk_to_utf8(bytes)); }

}  // namespace tolvane
