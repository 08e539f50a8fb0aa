/*
 * Finds and keeps the home directory in one string under a mutex: SetAppHome sets it, or AppHome
 * fills it on first use from the path of the running executable.
 */
#include "app/app_home.h"

#include <unistd.h>

#include <climits>
#include <mutex>

namespace tolvane {

namespace {
std::mutex g_home_lock;
std::string g_home;

std::string executable_directory() {
  char path[PATH_MAX] = {};
  // readlink adds no terminating zero; n gives the length, and a failure falls back to "./".
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  std::string p = n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string("./");
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? std::string("./") : p.substr(0, slash + 1);
}
}  // namespace

const std::string& AppHome() {
  std::lock_guard<std::mutex> guard(g_home_lock);
  if (g_home.empty()) g_home = executable_directory();
  return g_home;
}

void SetAppHome(const std::string& directory) {
  std::lock_guard<std::mutex> guard(g_home_lock);
  g_home = directory.empty() ? executable_directory() : directory;
  if (g_home.back() != '/') g_home += '/';
}

}  // namespace tolvane
