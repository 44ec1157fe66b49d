// The installation media checker: one object holds every setting and every
// piece of state of one run. Generate mode writes a signed manifest
// "MediaContent.xml" into every volume of a medium; check mode compares the
// medium's files with those manifests. The operations are split over one file
// per concern: settings (this header's .cpp), signed hash sum, manifest
// generation, check mode, report, relaunch and run.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/foundation/sha256.h"
#include "launcher/foundation/text_blocks.h"
#include "launcher/foundation/xml_element.h"
#include "launcher/mediachecker/cd_info.h"

struct EvpPkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyDeleter>;

class ZYLInsMediaChecker {
 public:
  // Which half of a key pair a PEM loader reads.
  enum class KeyKind { Private, Public };

  // A file of a volume as the walk found it. Check mode keeps these records,
  // not XML elements, for the files on disk: a medium of a million files is
  // compared with its manifest at a few dozen bytes per file beside its
  // path.
  struct FileToHash {
    // "/" and the path relative to the volume folder, kept in the text of
    // the records.
    std::string_view path;
    // The file as the walk examined it: hashing opens that very file or none.
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    ZYLInsSha256::Digest digest{};
    // Why the file could not be hashed; null once it was.
    std::unique_ptr<std::string> failure;
  };
  // The walk's records, their paths side by side in one store: a deque grows
  // without moving what it holds, so a walk of a million files never holds
  // its records twice.
  class FileRecords {
   public:
    void Add(std::string_view path, std::uint64_t device, std::uint64_t inode) {
      FileToHash& file = m_files.emplace_back();
      file.path = m_paths.Keep(path);
      file.device = device;
      file.inode = inode;
    }
    std::size_t size() const { return m_files.size(); }
    bool empty() const { return m_files.empty(); }
    FileToHash& operator[](std::size_t i) { return m_files[i]; }
    const FileToHash& operator[](std::size_t i) const { return m_files[i]; }
    std::deque<FileToHash>::iterator begin() { return m_files.begin(); }
    std::deque<FileToHash>::iterator end() { return m_files.end(); }

   private:
    TextBlocks m_paths;
    std::deque<FileToHash> m_files;
  };
  // A File element of a manifest, read where the tree keeps it (an element
  // of its own or an element of a run): its path and hash, empty when it has
  // none.
  struct ManifestFile {
    std::string_view path;
    std::string_view hash;
  };
  ZYLInsMediaChecker();
  ~ZYLInsMediaChecker();
  ZYLInsMediaChecker(const ZYLInsMediaChecker&) = delete;
  ZYLInsMediaChecker& operator=(const ZYLInsMediaChecker&) = delete;

  // --- Settings -------------------------------------------------------------
  // The record of volume iCDId, appended when none has that id yet. The
  // reference is valid until the next append.
  CDInfo& GetCDInfo(int iCDId);
  std::vector<CDInfo>& GetCDInfos() { return m_cdInfos; }

  bool IsGenerateMode() const { return m_generateMode; }
  bool IsCheckMode() const { return !m_generateMode; }
  void SetGenerateMode(bool value) { m_generateMode = value; }
  bool IsStopRequested() const { return m_stopRequested; }
  void SetStopRequested(bool value) { m_stopRequested = value; }
  bool IsDuplicate() const { return m_duplicate; }
  void SetDuplicate(bool value) { m_duplicate = value; }
  bool IsPhysicalCD() const { return m_physicalCD; }
  void SetPhysicalCD(bool value) { m_physicalCD = value; }
  const std::string& GetXMLPath() const { return m_xmlPath; }
  void SetXMLPath(const std::string& value) { m_xmlPath = value; }
  bool IsXMLPathGiven() const { return m_xmlPathGiven; }
  void SetXMLPathGiven(bool value) { m_xmlPathGiven = value; }
  const std::vector<int>& GetCDsToCheck() const { return m_cdsToCheck; }
  void AddCDToCheck(int id) { m_cdsToCheck.push_back(id); }
  const std::string& GetRelInfoPath() const { return m_relInfoPath; }
  void SetRelInfoPath(const std::string& value) { m_relInfoPath = value; }
  const std::string& GetRefDir() const { return m_refDir; }
  void SetRefDir(const std::string& value) { m_refDir = value; }
  bool IsAssemblyMedia() const { return m_assemblyMedia; }
  void SetAssemblyMedia(bool value) { m_assemblyMedia = value; }
  const std::string& GetMediaRootPath() const { return m_mediaRootPath; }
  void SetMediaRootPath(const std::string& value) { m_mediaRootPath = value; }
  const std::string& GetMediaSubPath() const { return m_mediaSubPath; }
  void SetMediaSubPath(const std::string& value) { m_mediaSubPath = value; }
  int GetAMCdCount() const { return m_amCdCount; }
  void SetAMCdCount(int value) { m_amCdCount = value; }
  const std::string& GetErrorMessage() const { return m_errorMessage; }
  void SetErrorMessage(const std::string& value) { m_errorMessage = value; }
  const std::string& GetCheckErrors() const { return m_checkErrors; }
  void AppendCheckError(const std::string& value) { m_checkErrors += value; }
  bool IsGUI() const { return m_gui; }
  void SetGUI(bool value) { m_gui = value; }
  bool IsNoUserInput() const { return m_noUserInput; }
  void SetNoUserInput(bool value) { m_noUserInput = value; }
  const std::string& GetPrivKeyPath() const { return m_privKeyPath; }
  void SetPrivKeyPath(const std::string& value) { m_privKeyPath = value; }
  EVP_PKEY* GetPrivKey() const { return m_privKey.get(); }
  void SetPrivKey(EvpPkeyPtr key) { m_privKey = std::move(key); }
  EVP_PKEY* GetPubKey() const { return m_pubKey.get(); }
  void SetPubKey(EvpPkeyPtr key) { m_pubKey = std::move(key); }
  // The private folder made for the default report; removed at the end of a
  // run that wrote no report into it.
  const std::string& GetDefaultReportFolder() const { return m_defaultReportFolder; }
  void SetDefaultReportFolder(const std::string& value) { m_defaultReportFolder = value; }

  // --- Run ------------------------------------------------------------------
  bool Execute(const std::vector<std::string>& arguments);
  int GetReturnVal() const;
  bool DoTheWork();
  void Finalize();

  // --- Relaunch from a temporary copy ---------------------------------------
  bool RemoveTempExecutable(const std::string& path);
  bool RestartFromExecutable(const std::vector<std::string>& arguments, const std::string& path);
  // True when this process is the console checker itself; a checker that runs
  // inside another program (the daemon) never relaunches.
  static bool IsRunningAsConsoleChecker();

  // --- Signed hash sum ------------------------------------------------------
  bool AddHashCheckSumToElement(const XML::ElementPtr& media);
  std::string EncryptHashCheckSum(const std::string& digestText);
  std::vector<unsigned char> RSASign(EVP_PKEY* key, const std::string& text);
  static std::string Base64Encode(const unsigned char* bytes, std::uint32_t count);
  bool VerifyHashCheckSum(const std::string& storedValue, const std::string& digestText, bool& verified);
  static std::vector<unsigned char> Base64Decode(const std::string& text);
  bool RSAVerifySignature(EVP_PKEY* key, const std::vector<unsigned char>& signature, const std::string& signedText,
                          bool& verified);
  EvpPkeyPtr PEM_to_EVP_PKEY(const std::string& path, KeyKind kind);
  EvpPkeyPtr StrToEVP_PKEY(const std::string& pem, KeyKind kind);
  // "SHA256_v1_" and the SHA-256 of the element serialised with the stored
  // value replaced by the placeholder; the element is left as it was.
  static std::string ComputeDigestText(const XML::ElementPtr& media);

  // --- Manifest generation --------------------------------------------------
  bool CreateCD1MediaContentXML();
  bool CreateOtherCDsMediaContent();
  bool OutputXMLToFiles();
  bool CreateAndPopulateCDsElement(const XML::ElementPtr& media);
  bool PopulateCDElementWithFiles(CDInfo& cdInfo, const std::string& folder, const XML::ElementPtr& cd,
                                  int& counter, bool nested);
  bool AddRelInfoToXML(const XML::ElementPtr& media);
  bool AddPackageHashToElement(const XML::ElementPtr& cd1Media, const XML::ElementPtr& otherMedia);
  static bool FilePathLess(const XML::ElementPtr& a, const XML::ElementPtr& b);
  static bool PathLess(const XML::Element& a, const XML::Element& b);
  // Tests only: a call made on the hashing thread before each file of a walk
  // is opened (to change the medium at that moment, or to fail the hashing);
  // an empty function removes it.
  static void SetBeforeHashHookForTests(std::function<void(const std::string& fullPath)> hook);

  // --- Check mode -----------------------------------------------------------
  bool Check();
  bool CheckForCD1MediaContentCorruption();
  bool CheckForOtherCDMediaContentCorruption(const CDInfo& cdInfo);
  bool MediaContentWasCorrupted(int iCDId);
  bool CheckFilesForCorruption(CDInfo& cdInfo);
  bool GetCDElementFromMediaContent(XML::ElementPtr& out, int iCDId);
  // Compares both sides in path order; the records are sorted by path.
  bool CompareCDElements(const CDInfo& cdInfo, const XML::ElementPtr& refCd, FileRecords& disk);
  // Sorts both sides by path (the File elements of the CD element, those
  // kept in runs included, into `ref`) and checks that they can be paired:
  // no path twice on one side, no File element without its two attributes.
  bool CreatePairsOfFiles(const XML::ElementPtr& refCd, FileRecords& disk, std::vector<ManifestFile>& ref);
  static const std::string& PathOf(const XML::Element& file);
  void CompareFileElement(const CDInfo& cdInfo, const ManifestFile& refFile, const FileToHash& diskFile);

  // --- Report and console display -------------------------------------------
  bool MakeFinalReportFile();
  void PrintInfosCheck();
  void PrintInfosGenerate();
  void CheckModeFinalDisplay();
  void GenerateModeFinalDisplay();

 private:
  // Passes the hashed file's console line and, with a CD element (generate
  // mode), appends its File element; false when it could not be hashed.
  bool PopulateFileElementWithHash(CDInfo& cdInfo, const FileToHash& file, const std::string& fullPath,
                                   const XML::ElementPtr& cd, int counter);
  // The files below the folder in walk order, and the folder's path as
  // their paths continue it.
  bool CollectFiles(CDInfo& cdInfo, const std::string& folder, FileRecords& files, std::string& root);
  // Hashes the files; with a CD element their File elements are appended
  // to it and the records' texts freed, without one (check mode) the records
  // keep their hashes.
  bool HashAndAddFiles(CDInfo& cdInfo, const std::string& root, FileRecords& files,
                       const XML::ElementPtr& cd, int& counter);
  // Recomputes and verifies a manifest's hash sum: true when it verified.
  bool ManifestSignatureMatches(const XML::ElementPtr& media);
  std::string VolumeLabel(const CDInfo& cdInfo) const;
  void RemoveDefaultReportFolder();

  std::vector<CDInfo> m_cdInfos;
  bool m_generateMode = false;
  bool m_stopRequested = false;
  bool m_duplicate = false;
  bool m_physicalCD = true;
  std::string m_xmlPath;
  bool m_xmlPathGiven = false;
  std::vector<int> m_cdsToCheck;
  std::string m_relInfoPath;
  std::string m_refDir;
  bool m_assemblyMedia = false;
  std::string m_mediaRootPath;
  std::string m_mediaSubPath;
  int m_amCdCount = 0;
  std::string m_errorMessage;
  std::string m_checkErrors;
  bool m_gui = true;
  bool m_noUserInput = false;
  std::string m_privKeyPath;
  EvpPkeyPtr m_privKey;
  EvpPkeyPtr m_pubKey;

  // The private folder of this run's temporary copy (relaunch), and the exit
  // code of the copy that took the run over (-1: it did not end normally).
  std::string m_defaultReportFolder;
  std::string m_tempCopyFolder;
  int m_handOverReturnVal = -1;
};
