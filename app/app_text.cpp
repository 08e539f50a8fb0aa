#include "app/app_text.h"

#include "text/text.h"

namespace tolvane {

std::string ToGbk(const QString& text) {
  return kestrix::text::utf8_to_gbk(text.toStdString());
}

}  // namespace tolvane
