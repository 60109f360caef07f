// zolt-resgen OUT.mc OUT.rc: writes the sources of the Windows resources from
// the catalog's tables (see resgen.h). The script includes the one windmc
// makes of OUT.mc, which windmc names after it: OUT's stem with ".rc".
#include <filesystem>
#include <fstream>
#include <iostream>

#include "messages/resgen.h"

namespace {

bool WriteFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << text;
  file.close();
  if (!file) {
    std::cerr << "zolt-resgen: cannot write " << path.string() << "\n";
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: zolt-resgen OUT.mc OUT.rc\n";
    return 2;
  }
  const std::filesystem::path mcPath = argv[1];
  const std::filesystem::path rcPath = argv[2];
  const std::string messageScript = mcPath.stem().string() + ".rc";
  if (rcPath.filename() == messageScript) {
    std::cerr << "zolt-resgen: " << rcPath.string() << " is the name windmc gives its own script of " << mcPath.string()
              << "\n";
    return 2;
  }
  std::string mc, rc, error;
  if (!resgen::WriteMessageSource(catalog::MESSAGE_TABLE, mc, error) ||
      !resgen::WriteResourceScript(catalog::STRING_TABLE, messageScript, rc, error)) {
    std::cerr << "zolt-resgen: " << error << "\n";
    return 1;
  }
  return WriteFile(mcPath, mc) && WriteFile(rcPath, rc) ? 0 : 1;
}
