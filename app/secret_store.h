// Protection of a secret stored in a settings file: sealed with a per-user
// random key ($XDG_CONFIG_HOME/tolvane/key, default ~/.config/tolvane/key,
// mode 0600) and libsodium's crypto_secretbox. A sealed value carries the
// marker prefix "sodium:"; anything else is a plain value from an older file.
#pragma once

#include <optional>
#include <string>

namespace tolvane {

// The sealed text, or nothing when no key can be had.
std::optional<std::string> SealSecret(const std::string& plain);
// A sealed value opened, a plain one as it stands; nothing when a sealed
// value cannot be opened (another user's key, a damaged value).
std::optional<std::string> OpenSecret(const std::string& stored);
bool IsSealed(const std::string& stored);

}  // namespace tolvane
