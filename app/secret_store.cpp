#include "app/secret_store.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>

namespace tolvane {

namespace {

constexpr const char* kMarker = "sodium:";

std::string key_path() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  std::string base;
  // An unset or empty XDG_CONFIG_HOME falls back to HOME, and a missing HOME to the current
  // directory.
  if (config && *config) {
    base = config;
  } else {
    const char* home = std::getenv("HOME");
    base = std::string(home ? home : ".") + "/.config";
  }
  return base + "/tolvane/key";
}

// The per-user key, made on first use.
bool user_key(unsigned char key[crypto_secretbox_KEYBYTES]) {
  static std::mutex lock;
  std::lock_guard<std::mutex> guard(lock);
  if (sodium_init() < 0) return false;
  const std::string path = key_path();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ssize_t n = read(fd, key, crypto_secretbox_KEYBYTES);
    close(fd);
    return n == static_cast<ssize_t>(crypto_secretbox_KEYBYTES);
  }
  std::error_code error;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), error);
  crypto_secretbox_keygen(key);
  fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok =
      write(fd, key, crypto_secretbox_KEYBYTES) == static_cast<ssize_t>(crypto_secretbox_KEYBYTES);
  close(fd);
  return ok;
}

}  // namespace

bool IsSealed(const std::string& stored) {
  return stored.rfind(kMarker, 0) == 0;
}

std::optional<std::string> SealSecret(const std::string& plain) {
  unsigned char key[crypto_secretbox_KEYBYTES];
  if (!user_key(key)) return std::nullopt;
  std::vector<unsigned char> box(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES +
                                 plain.size());
  randombytes_buf(box.data(), crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(box.data() + crypto_secretbox_NONCEBYTES,
                        reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                        box.data(), key);
  sodium_memzero(key, sizeof key);
  std::string text(sodium_base64_encoded_len(box.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), box.data(), box.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  text.resize(std::char_traits<char>::length(text.c_str()));
  return kMarker + text;
}

std::optional<std::string> OpenSecret(const std::string& stored) {
  if (!IsSealed(stored)) return stored;
  const std::string text = stored.substr(std::char_traits<char>::length(kMarker));
  std::vector<unsigned char> box(text.size());
  size_t length = 0;
  if (sodium_init() < 0 ||
      sodium_base642bin(box.data(), box.size(), text.data(), text.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      length < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES)
    return std::nullopt;
  unsigned char key[crypto_secretbox_KEYBYTES];
  if (!user_key(key)) return std::nullopt;
  std::string plain(length - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES, '\0');
  int r = crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()),
                                     box.data() + crypto_secretbox_NONCEBYTES,
                                     length - crypto_secretbox_NONCEBYTES, box.data(), key);
  sodium_memzero(key, sizeof key);
  if (r != 0) return std::nullopt;
  return plain;
}

}  // namespace tolvane
