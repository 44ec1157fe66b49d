// Helpers of the media checker's tests: temporary folders, files, shell
// commands of independent tools, and the build's key pair.
#pragma once

#include <string>
#include <vector>

namespace mediachecker_test {

// A fresh folder under the system's temporary folder, removed with its content
// when the object goes.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& Path() const { return m_path; }

 private:
  std::string m_path;
};

void WriteFile(const std::string& path, const std::string& content);
std::string ReadFile(const std::string& path);
// Runs a command through /bin/sh and gives its standard output; `status` gets
// its exit status.
std::string RunCommand(const std::string& command, int* status = nullptr);
std::string ShellQuote(const std::string& text);

// The private key that signs for the build's built-in public key; empty when
// the build was given a public key from outside.
std::string BuildPrivateKeyPath();
std::string BuildPublicKeyPath();

// The console checker built with the tests.
std::string CheckerProgram();

// Writes a small medium below `root`: volume folders "1" to "volumes", each
// with its index file and a few files, volume 1 with a sub-folder.
void MakeMedium(const std::string& root, int volumes);

// Runs the console checker with the arguments (standard input closed) and
// gives its console output; `status` gets its exit code.
std::string RunChecker(const std::vector<std::string>& arguments, int* status);

// Runs a checker in this process, as the daemon does, and gives its return
// value; `output` gets what it printed.
int RunInProcess(std::vector<std::string> arguments, std::string* output = nullptr);

// Generates the manifests of a medium with the build's private key; every
// manifest below the medium's root must then pass xmllint.
void Generate(const std::string& cd1Path, const std::vector<std::string>& more = {});

// Fails the test unless xmllint finds each file well-formed XML.
void ExpectWellFormedXml(const std::vector<std::string>& paths);

}  // namespace mediachecker_test
