// A fresh folder under the system's temporary folder, removed with all it
// holds when the owner goes; and small file helpers.
#pragma once

#include <string>

class TempDir {
public:
    explicit TempDir(const std::string& prefix = "pexlor-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return folder; }
    // path() + "/" + name
    std::string file(const std::string& name) const;

private:
    std::string folder;
};

void writeFile(const std::string& path, const std::string& bytes);
std::string readFile(const std::string& path);
