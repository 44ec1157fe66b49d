// Test support for whole installations: zip media made the way the platform
// ships them (manifests signed by the console checker with the build's key,
// programs signed with `openssl cms` by a signer of the stand-in's test
// authority, the archive written by Python's zipfile), served by the HTTPS
// stand-in of the platform and named in its media look-up, with faults that a
// run may carry. The medium's installer registers the product in the
// registry store, as a real installer would.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "launcher/core/core_test_support.h"

#if defined(MEDIACHECK_PROGRAM) && defined(MEDIACHECK_TEST_PRIVATE_KEY)

namespace install_test {

namespace fs = std::filesystem;

// Runs a shell command, expecting success; its output with errors.
inline std::string Shell(const std::string& command) {
  std::string output;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  char buffer[4096];
  for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  const int status = pclose(pipe);
  EXPECT_EQ(status, 0) << command << "\n" << output;
  return output;
}

inline std::string Q(const std::string& text) { return "'" + text + "'"; }

// How a run's medium differs from a good one.
enum class Fault {
  kNone,
  kChangedByte,      // a file changed after the manifest was signed
  kWrongMd5,         // the look-up names another hash than the archive's
  kTwoTopEntries,    // the archive holds a second entry beside the medium
  kUnsignedProgram,  // an executable without a signature inside
  // A changed file, in a layout where a console checker would hand the
  // check to a copy of itself (an entry "0data" beside the volumes, in a
  // folder named by a number without its index file) and report a pass.
  kRelaunchLayout,
  kInstallerFails,  // the installer exits with 3
  kVolumeAfterGap,   // a volume 3 beside the signed volume 1, in no manifest
  kNoContentList,    // the signed volume 1 holds no cafs.data
  kBadContentList,   // the signed cafs.data gives a size that is no number
  // The archive's zip64 end of central directory declares 2 000 001
  // entries: more than an unpack takes.
  kManyEntries,
  // Volume 1 also holds "zeros.bin", 8 MiB of zero bytes deflated to a few
  // KiB: a small archive whose declared unpacked size is large.
  kLargeUnpacked,
};

inline const char* FaultName(Fault fault) {
  switch (fault) {
    case Fault::kNone: return "none";
    case Fault::kChangedByte: return "changed byte";
    case Fault::kWrongMd5: return "wrong MD5";
    case Fault::kTwoTopEntries: return "two top entries";
    case Fault::kUnsignedProgram: return "unsigned program";
    case Fault::kRelaunchLayout: return "0data relaunch layout";
    case Fault::kInstallerFails: return "installer fails";
    case Fault::kVolumeAfterGap: return "volume after a gap";
    case Fault::kNoContentList: return "no content list";
    case Fault::kBadContentList: return "bad content list";
    case Fault::kManyEntries: return "many entries";
    case Fault::kLargeUnpacked: return "large unpacked size";
  }
  return "?";
}

// The installation request of the tests: one product of the release R1,
// looked up at the media stand-in, monitored by the monitoring stand-in.
inline constexpr const char* kInstallRequest =
    R"({"processToInstallForOid": [{"oiid": "OI", "process": ["ABC"]}], "release": "R1",)"
    R"( "codeLevel": "20240131T101500Z", "webServiceURL": "https://media.quorvane.com/ws/",)"
    R"( "LoggingWebServiceURL": "https://monitor.quorvane.com/mon/", "defaultTargetPath": "/usr"})";

// Where the medium's installer registers the product, below the store's root.
inline constexpr const char* kProductKey = "/HKEY_LOCAL_MACHINE/SOFTWARE/Quorvane/Cygnet/GA1/Full/E2E";

class MediumMaker {
 public:
  // `work`: a folder of the test's own; `service`: the stand-in's folder
  // (its authority ca.pem/ca.key, its served files/ and media.json);
  // `registryRoot`: the registry store the installer writes to.
  MediumMaker(std::string work, std::string service, std::string registryRoot)
      : work_(std::move(work)), service_(std::move(service)), registryRoot_(std::move(registryRoot)) {}

  // The program signer, chained to the stand-in's authority (the trust
  // store of the run).
  void MakeSigner() const {
    const std::string s = Q(service_);
    Shell("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + s + "/signer.key -out " + s +
          "/signer.csr -subj /CN=signer");
    Shell("openssl x509 -req -in " + s + "/signer.csr -CA " + s + "/ca.pem -CAkey " + s +
          "/ca.key -CAcreateserial -days 2 -out " + s + "/signer.pem");
  }

  // What the installer and the pipe server write when they run: their
  // arguments (the pipe server's after its process id).
  std::string InstallerRecord() const { return work_ + "/installer_arguments"; }
  std::string PipeServerRecord() const { return work_ + "/pipe_server_arguments"; }
  // The same, one line per argument, the program first.
  std::string InstallerArgv() const { return work_ + "/installer_argv"; }
  std::string PipeServerArgv() const { return work_ + "/pipe_server_argv"; }
  // While the file Hold() exists, an installer writes its process id to
  // Held() and runs until Release() exists, then exits with the number it
  // holds.
  std::string Hold() const { return work_ + "/hold"; }
  std::string Held() const { return work_ + "/held"; }
  std::string Release() const { return work_ + "/release"; }

  // Makes the medium "<name>.zip" among the stand-in's files and names it in
  // the look-up's answer; returns the archive's path. With `bigBytes`, volume
  // 1 also holds "big.bin", that many random bytes (stored uncompressed), and
  // the installer checks it is whole. `folder` names the medium's top folder.
  std::string Make(const std::string& name, Fault fault, std::uint64_t bigBytes = 0,
                   const std::string& folder = "Medium") const {
    const std::string work = work_ + "/work_" + name;
    // The relaunch layout: the medium's folder is named "1" and holds an
    // entry "0data" beside its volume folders.
    const std::string medium = work + (fault == Fault::kRelaunchLayout ? "/1" : "/" + folder);
    const std::string volume = medium + "/1";
    fs::create_directories(volume + "/inst");
    core_testing::WriteFile(volume + "/1.txt", "volume 1\n");
    core_testing::WriteFile(volume + "/data.bin", std::string(5000, 'd'));
    if (fault == Fault::kBadContentList) {
      core_testing::WriteFile(volume + "/inst/cafs.data", "CODE\\linux_x64\\ABC.Core h1 ten NO TOP_PRODUCT\n");
    } else if (fault != Fault::kNoContentList) {
      core_testing::WriteFile(volume + "/inst/cafs.data", "CODE\\linux_x64\\ABC.Core h1 10 NO TOP_PRODUCT\n");
    }
    if (fault == Fault::kLargeUnpacked) Shell("head -c 8388608 /dev/zero > " + Q(volume + "/zeros.bin"));
    if (bigBytes > 0) {
      Shell("head -c " + std::to_string(bigBytes) + " /dev/urandom > " + Q(volume + "/big.bin"));
    }
    const std::string key = registryRoot_ + kProductKey;
    const std::string exitCode = fault == Fault::kInstallerFails ? "3" : "0";
    const std::string registration = "mkdir -p " + Q(key) + "\n"
        "printf '[STR]\\nR1\\n' > " + Q(key + "/Level.regval") + "\n"
        "printf '[STR]\\n/usr\\n' > " + Q(key + "/Path.regval") + "\n"
        "printf '[STR]\\nlinux_x64\\n' > " + Q(key + "/Osds.regval") + "\n";
    // Every installer (setup, setup_noUAC, and Kestrun when it is not started
    // as the pipe server) records its arguments, checks that its whole
    // volume is there, waits while the file Hold() exists until Release()
    // names its exit code, and otherwise registers the product.
    const std::string installer =
        "echo \"$@\" > " + Q(InstallerRecord()) + "\n"
        "printf '%s\\n' \"$0\" \"$@\" > " + Q(InstallerArgv()) + "\n"
        "here=$(dirname \"$0\")\n"
        "[ -f \"$here/data.bin\" ] && [ -f \"$here/1.txt\" ] && [ -f \"$here/inst/cafs.data\" ] || exit 9\n" +
        (bigBytes > 0 ? "[ \"$(stat -c %s \"$here/big.bin\")\" = " + std::to_string(bigBytes) + " ] || exit 9\n"
                      : std::string()) +
        "if [ -e " + Q(Hold()) + " ]; then\n"
        "  echo $$ > " + Q(Held()) + "\n"
        "  while [ ! -e " + Q(Release()) + " ]; do sleep 0.1; done\n"
        "  exit \"$(cat " + Q(Release()) + ")\"\n"
        "fi\n"
        "[ " + exitCode + " -eq 0 ] || exit " + exitCode + "\n"
        // In split mode the installer runs as the user and asks the pipe
        // server, run by the daemon as root, to register the product.
        "pipe=''\n"
        "for a in \"$@\"; do case \"$a\" in ZYLInstallerPipeName=*) pipe=${a#ZYLInstallerPipeName=};; esac; done\n"
        "[ -z \"$pipe\" ] || exec python3 -c " + Q(kPipeClient) + " " + Q(work_) + "/\"$pipe\"\n" + registration;
    core_testing::WriteFile(volume + "/setup_noUAC", "#!/bin/sh\n" + installer);
    core_testing::WriteFile(volume + "/setup", "#!/bin/sh\n" + installer);
    // The pipe server serves the socket of the pipe's name among the
    // records (a folder every account may write) until the daemon ends it.
    core_testing::WriteFile(volume + "/Kestrun", "#!/bin/sh\n"
                                                 "case \" $* \" in *\" --pipeserver \"*)\n"
                                                 "  echo \"$$ $@\" > " + Q(PipeServerRecord()) + "\n"
                                                 "  printf '%s\\n' \"$0\" \"$@\" > " + Q(PipeServerArgv()) + "\n"
                                                 "  pipe=''\n"
                                                 "  for a in \"$@\"; do case \"$a\" in ZYLInstallerPipeName=*) pipe=${a#ZYLInstallerPipeName=};; esac; done\n"
                                                 "  exec python3 -c " + Q(kPipeServer) + " " + Q(work_) + "/\"$pipe\" \"$0\";;\n"
                                                 "*\" --register \"*)\n" + registration + "  exit 0;;\n"
                                                 "esac\n" + installer);
    for (const char* program : {"setup_noUAC", "setup", "Kestrun"}) {
      fs::permissions(volume + "/" + program, fs::perms(0755));
      Sign(volume + "/" + program);
    }
    if (fault == Fault::kUnsignedProgram) {
      core_testing::WriteFile(volume + "/tool", "#!/bin/sh\n");
      fs::permissions(volume + "/tool", fs::perms(0755));
    }
    Shell(Q(MEDIACHECK_PROGRAM) + " -generate -CD1Path " + Q(volume) + " -privKey " + Q(MEDIACHECK_TEST_PRIVATE_KEY) +
          " -quiet </dev/null");
    if (fault == Fault::kChangedByte || fault == Fault::kRelaunchLayout) {
      core_testing::WriteFile(volume + "/data.bin", std::string(4999, 'd') + "e");
    }
    if (fault == Fault::kRelaunchLayout) core_testing::WriteFile(medium + "/0data", "assembly volume");
    if (fault == Fault::kVolumeAfterGap) {
      fs::create_directories(medium + "/3");
      core_testing::WriteFile(medium + "/3/unchecked.txt", "in no manifest\n");
    }
    if (fault == Fault::kTwoTopEntries) core_testing::WriteFile(work + "/stray.txt", "second top entry");
    fs::create_directories(service_ + "/files");
    const std::string archive = service_ + "/files/" + name + ".zip";
    // Python's zipfile keeps the files' modes in the archive.
    Shell("cd " + Q(work) +
          " && python3 -c 'import os, sys, zipfile\n"
          "with zipfile.ZipFile(sys.argv[1], \"w\", zipfile.ZIP_DEFLATED) as z:\n"
          "    for top, dirs, files in os.walk(\".\"):\n"
          "        for f in files: z.write(os.path.join(top, f), compress_type=zipfile.ZIP_STORED if f == \"big.bin\" else None)\n' " +
          Q(archive));
    if (fault == Fault::kManyEntries) {
      // The end record is replaced by a zip64 end that declares the count.
      Shell("python3 -c 'import struct, sys\n"
            "data = open(sys.argv[1], \"rb\").read()\n"
            "size, start = struct.unpack(\"<II\", data[-10:-2])\n"
            "end = len(data) - 22\n"
            "open(sys.argv[1], \"wb\").write(data[:end] + struct.pack(\"<IQHHIIQQQQ\", 0x06064B50, 44, 45, 45, 0, 0,"
            " 2000001, 2000001, size, start) + struct.pack(\"<IIQI\", 0x07064B50, 0, end, 1) +"
            " struct.pack(\"<IHHHHIIH\", 0x06054B50, 0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0))\n' " +
            Q(archive));
    }
    std::string md5 = Shell("md5sum " + Q(archive)).substr(0, 32);
    // The look-up announces the medium's size in whole mebibytes, rounded up.
    constexpr std::uintmax_t kMebibyte = 1048576;
    if (fault == Fault::kWrongMd5) md5 = std::string(32, '0');
    core_testing::WriteFile(service_ + "/media.json",
                            R"([{"url": "https://media.quorvane.com/files/)" + name + R"(.zip", "md5": ")" + md5 +
                                R"(", "size": ")" + std::to_string((fs::file_size(archive) + kMebibyte - 1) / kMebibyte) +
                                R"(", "CAFPath": "https://media.quorvane.com/caf/CODE/linux_x64/c",
                                "description": "e2e medium", "codeLevel": "x", "os": "linux_x64"}])");
    return archive;
  }

 private:
  void Sign(const std::string& file) const {
    const std::string s = Q(service_);
    Shell("openssl cms -sign -binary -in " + Q(file) + " -signer " + s + "/signer.pem -inkey " + s +
          "/signer.key -outform DER -out " + Q(file + ".p7s"));
  }

  // The installer's side of the pipe: waits (a minute at most) for the
  // server's socket, asks it to register, exits 0 once it has.
  static constexpr const char* kPipeClient =
      "import socket, sys, time\n"
      "for _ in range(600):\n"
      "    s = socket.socket(socket.AF_UNIX)\n"
      "    try:\n"
      "        s.connect(sys.argv[1]); break\n"
      "    except OSError:\n"
      "        s.close(); time.sleep(0.1)\n"
      "else:\n"
      "    sys.exit(7)\n"
      "s.settimeout(60)\n"
      "s.sendall(b\"register\\n\")\n"
      "sys.exit(0 if s.recv(64) == b\"done\\n\" else 7)\n";
  // The pipe server: one request per connection; "register" runs the
  // program (itself) with --register.
  static constexpr const char* kPipeServer =
      "import os, socket, subprocess, sys\n"
      "path, program = sys.argv[1], sys.argv[2]\n"
      "s = socket.socket(socket.AF_UNIX)\n"
      "s.bind(path)\n"
      "os.chmod(path, 0o666)\n"
      "s.listen(4)\n"
      "while True:\n"
      "    c, _ = s.accept()\n"
      "    with c:\n"
      "        c.settimeout(10)\n"
      "        try:\n"
      "            done = c.recv(64) == b\"register\\n\" and subprocess.run([program, \"--register\"]).returncode == 0\n"
      "            c.sendall(b\"done\\n\" if done else b\"failed\\n\")\n"
      "        except OSError:\n"
      "            pass\n";

  std::string work_;
  std::string service_;
  std::string registryRoot_;
};

}  // namespace install_test

#endif
