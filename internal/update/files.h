// The updater's own files: state and request files replaced in one rename,
// and the downloads folder kept to one file.
//
// Thread-safety: plain functions; callers serialise writes to one path.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace luram::update {

// Makes the parent folder (mode 750) when missing, then replaces path with
// data (mode 644) through a ".tmp" sibling and one rename; no sync.
base::Error WriteFileAtomic(const std::string& path, std::string_view data);

// Removes every file and link in folder whose name is not keep; links are
// not followed and folders are left alone. A missing folder is fine.
void ClearFolderExcept(const std::string& folder, const std::string& keep);

}  // namespace luram::update
