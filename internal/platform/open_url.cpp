/*
 * Hands a web address or a folder to xdg-open as a detached helper and reports only whether it
 * could be started. A folder must first pass a check on disk, while an address goes through as
 * given.
 */
#include "internal/platform/open_url.h"

#include <sys/stat.h>

#include "internal/base/text.h"
#include "internal/platform/launch.h"
#include "internal/platform/winpath.h"

namespace luram::platform {

base::Error LaunchDetached(const std::vector<std::string>& argv) { return SystemLauncher()->Start(Command{argv}); }

base::Error XdgOpen(const std::string& url) { return LaunchDetached({"xdg-open", url}); }

base::Error FolderToOpen(const std::string& path, char sep) {
  // stat follows links, so a link to a folder is accepted.
  bool absolute = sep == '\\' ? win::IsAbsolute(path) : path.starts_with('/');
  struct stat st {};
  if (!absolute || ::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return base::Errorf("not a folder: {}", base::Quote(path));
  }
  return {};
}

base::Error XdgOpenPath(const std::string& path) {
  if (base::Error err = FolderToOpen(path)) return err;
  return LaunchDetached({"xdg-open", path});
}

std::function<base::Error(const std::string& url)> OpenURL = XdgOpen;
std::function<base::Error(const std::string& path)> OpenPath = XdgOpenPath;

}  // namespace luram::platform
