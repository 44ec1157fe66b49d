// The installations-listing interface of the tray's library libLumivane.so:
// other programs list the platform's products installed on the machine, as
// the registry store records them. This header is the whole public
// interface; it needs only the standard library.
//
// The class is exported whole (constructors, destructor, assignments, virtual
// table and the virtual operations); GetZYLSysInsListInstallsAPI is a plain C
// symbol for callers that load the library at run time and use only the
// virtual operations, ending with Destroy() so the object is freed by the
// library that allocated it.
//
// Registry keys read (HKEY_LOCAL_MACHINE, read-only, the 64-bit view):
//   SOFTWARE\Quorvane\Cygnet\<GA level>\<installation type>\<key>
//       values "Path" and "SPlevel"
//   SOFTWARE\Quorvane\Cygnet_Common\<installation type>
//       values "GAlevel", "Path" and "SPlevel"
#pragma once

#include <string>
#include <vector>

#define ZYL_INS_LIST_INSTALLS_EXPORT __attribute__((visibility("default")))

// One listed installation.
struct ZYLInsListInstallsItem {
  std::string gaLevel;           // first layout: the first-level key; common layout: "GAlevel" (empty when missing)
  std::string installationType;  // the type's key
  std::string spLevel;           // "SPlevel", "UNKNOWN" when missing
  std::string registryKey;       // first layout: the third-level key; common layout: "NONE"
  std::string path;              // "Path", empty when missing
};

class ZYL_INS_LIST_INSTALLS_EXPORT ZYLInsListInstallsIface {
 public:
  virtual ~ZYLInsListInstallsIface();
  virtual void SetGALevel(const std::string& gaLevel) = 0;
  virtual void SetInstallationType(const std::string& installationType) = 0;
  virtual void SetHFLevel(const std::string& hfLevel) = 0;
  virtual std::vector<ZYLInsListInstallsItem> GetInstallations() const = 0;
  virtual void Destroy() = 0;
};

class ZYL_INS_LIST_INSTALLS_EXPORT ZYLInsListInstallsAPI : public ZYLInsListInstallsIface {
 public:
  ZYLInsListInstallsAPI();
  ZYLInsListInstallsAPI(const ZYLInsListInstallsAPI& other);
  ZYLInsListInstallsAPI(ZYLInsListInstallsAPI&& other) noexcept;
  ZYLInsListInstallsAPI& operator=(const ZYLInsListInstallsAPI& other);
  ZYLInsListInstallsAPI& operator=(ZYLInsListInstallsAPI&& other) noexcept;
  ~ZYLInsListInstallsAPI() override;

  // Filters; an empty one lets everything through. The GA level and HF level
  // ("SPlevel") filters match exactly; the type filter matches exactly, or,
  // ending with "*", every type that begins with the text before it.
  void SetGALevel(const std::string& gaLevel) override;
  void SetInstallationType(const std::string& installationType) override;
  void SetHFLevel(const std::string& hfLevel) override;

  // Reads the registry anew: the first layout's installations in enumeration
  // order, then the common layout's. Registry failures are absorbed: a key
  // that cannot be opened or listed is skipped, a value that cannot be read
  // keeps its default. Never throws for registry problems.
  std::vector<ZYLInsListInstallsItem> GetInstallations() const override;

  // Deletes the object (through its virtual destructor).
  void Destroy() override;

 private:
  std::string gaLevel_;
  std::string installationType_;
  std::string hfLevel_;
};

// A new object with empty filters, or nullptr when it cannot be allocated.
extern "C" ZYL_INS_LIST_INSTALLS_EXPORT ZYLInsListInstallsAPI* GetZYLSysInsListInstallsAPI();
