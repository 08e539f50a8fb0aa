// Code page 936 where the protocol carries it: the submit dialog's content.
#pragma once

#include <QString>
#include <string>

namespace tolvane {

std::string ToGbk(const QString& text);

}  // namespace tolvane
