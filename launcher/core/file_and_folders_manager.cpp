// Placeholder until the folder table exists: no folder resolves.
#include "launcher/core/file_and_folders_manager.h"

bool FileAndFoldersManager::GetFolder(int, std::string&, bool, const RosetteRequestInfo*) { return false; }
