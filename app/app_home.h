// Tolvane's home directory: where setting.ini and log/ live. The
// executable's directory unless --home DIR or TOLVANE_HOME says otherwise.
#pragma once

#include <string>

namespace tolvane {

// The home directory, ending with '/'.
const std::string& AppHome();
void SetAppHome(const std::string& directory);

}  // namespace tolvane
