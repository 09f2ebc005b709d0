// A scratch directory for tests that write files for the code under test.
#pragma once

#include <string>

// A directory under /tmp, removed with everything in it at destruction.
struct temp_dir {
    std::string path;  // empty when it could not be made
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    // Writes `text` to path/name and returns the file's path.
    std::string write(const std::string& name, const std::string& text) const;
};
