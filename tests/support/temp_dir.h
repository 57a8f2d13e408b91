#pragma once
// A temporary folder for one test, removed with everything in it when the test ends.

#include <string>
#include <vector>

namespace vlk::test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // Path of name inside the folder.
    std::string File(const std::string& name) const { return path_ + "/" + name; }
    // Writes bytes to name inside the folder (parents created) and returns its path.
    std::string Write(const std::string& name, const std::string& bytes) const;

private:
    std::string path_;
};

// Reads a whole file; empty when it cannot be read.
std::string ReadFile(const std::string& path);
// The names in a folder ("." and ".." left out), sorted, so a test can see that nothing else
// (no temporary file) was left there; empty when it cannot be read.
std::vector<std::string> ListFolder(const std::string& folder);

}  // namespace vlk::test
