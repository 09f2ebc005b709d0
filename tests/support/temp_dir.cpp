/*
 * Makes a uniquely named directory with mkdtemp and deletes its whole tree at destruction; a
 * failed creation leaves the path empty, so that nothing is removed.
 */
#include "temp_dir.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <system_error>

temp_dir::temp_dir() {
    char tmpl[] = "/tmp/qev-test-XXXXXX";
    const char* made = ::mkdtemp(tmpl);
    path = made ? made : "";
}

temp_dir::~temp_dir() {
    if (path.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

std::string temp_dir::write(const std::string& name, const std::string& text) const {
    const std::string file = path + "/" + name;
    std::ofstream(file, std::ios::binary) << text;
    return file;
}
