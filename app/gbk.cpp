/*
 * Turns a QString into UTF-8 and that into GBK bytes.
 */
#include "app/gbk.h"

#include "tools/text.h"

namespace tolvane {

std::string ToGbk(const QString& text) { return kestrix::tool::utf8_to_gbk(text.toStdString()); }

}  // namespace tolvane
