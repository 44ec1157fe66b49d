// Another program using the tray's listing interface as its callers do: it
// knows only the public header, loads libLumivane.so at run time, makes the
// object with the C factory, sets the filters, lists and hands the object
// back with Destroy().
//
//   list_installs_client LIBRARY [GA-LEVEL TYPE HF-LEVEL]
//
// Prints one line "gaLevel|installationType|spLevel|registryKey|path" per
// installation. Exit 2: the library does not load; 3: no factory; 4: the
// factory gave no object.
#include <dlfcn.h>

#include <cstdio>

#include "systray/zyl_ins_list_installs.h"

int main(int argc, char** argv) {
  if (argc != 2 && argc != 5) {
    std::fprintf(stderr, "usage: %s LIBRARY [GA-LEVEL TYPE HF-LEVEL]\n", argv[0]);
    return 1;
  }
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 2;
  }
  using Factory = ZYLInsListInstallsAPI* (*)();
  const auto factory = reinterpret_cast<Factory>(dlsym(library, "GetZYLSysInsListInstallsAPI"));
  if (factory == nullptr) return 3;
  ZYLInsListInstallsIface* api = factory();
  if (api == nullptr) return 4;
  if (argc == 5) {
    api->SetGALevel(argv[2]);
    api->SetInstallationType(argv[3]);
    api->SetHFLevel(argv[4]);
  }
  for (const ZYLInsListInstallsItem& item : api->GetInstallations()) {
    std::printf("%s|%s|%s|%s|%s\n", item.gaLevel.c_str(), item.installationType.c_str(), item.spLevel.c_str(),
                item.registryKey.c_str(), item.path.c_str());
  }
  api->Destroy();
  dlclose(library);
  return 0;
}
