// assetgen table <folder> <out.cpp> <namespace> <depfile>
// assetgen blobs <out.cpp> <namespace> <name>=<file>...
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "generator.h"

namespace {

namespace fs = std::filesystem;

// Written only when it differs, so an unchanged table does not rebuild its dependants.
bool WriteIfChanged(const fs::path& out, const std::string& text) {
  {
    std::ifstream in(out, std::ios::binary);
    if (in) {
      std::string old((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (old == text) return true;
    }
  }
  // The text goes to out.tmp first and is renamed over out only after a successful flush, so out
  // is never replaced by a partial write.
  const fs::path tmp = out.string() + ".tmp";
  {
    std::ofstream o(tmp, std::ios::binary | std::ios::trunc);
    o << text;
    if (!o.flush()) return false;
  }
  std::error_code ec;
  fs::rename(tmp, out, ec);
  return !ec;
}

std::string DepEscape(const std::string& p) {
  std::string s;
  for (char c : p) {
    if (c == ' ' || c == '#' || c == '$' || c == ':') s += '\\';
    s += c;
  }
  return s;
}

int Fail(const std::string& text) {
  std::cerr << "assetgen: " << text << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  // Table mode takes exactly folder, output source, namespace and depfile. The depfile names the
  // output as the target, with every path GenerateTable read as a prerequisite on its own
  // continued line.
  if (args.size() == 5 && args[0] == "table") {
    auto table = assetgen::GenerateTable(args[1], args[3]);
    if (!table) return Fail(table.error());
    if (!WriteIfChanged(args[2], table->code)) return Fail("cannot write " + args[2]);
    std::string dep = DepEscape(args[2]) + ":";
    for (const auto& in : table->inputs) dep += " \\\n  " + DepEscape(in.string());
    dep += "\n";
    // Unlike the source, the depfile is rewritten on every run rather than going through
    // WriteIfChanged.
    std::ofstream d(args[4], std::ios::trunc);
    d << dep;
    return d.flush() ? 0 : Fail("cannot write " + args[4]);
  }
  if (args.size() >= 3 && args[0] == "blobs") {
    std::vector<std::pair<std::string, fs::path>> blobs;
    // Each name=file pair is split at its first '=', so the file part may itself contain '='. With
    // no pairs, GenerateBlobs still runs on an empty list.
    for (size_t i = 3; i < args.size(); ++i) {
      const auto eq = args[i].find('=');
      if (eq == std::string::npos) return Fail("expected name=file, got " + args[i]);
      blobs.emplace_back(args[i].substr(0, eq), args[i].substr(eq + 1));
    }
    auto code = assetgen::GenerateBlobs(blobs, args[2]);
    if (!code) return Fail(code.error());
    return WriteIfChanged(args[1], *code) ? 0 : Fail("cannot write " + args[1]);
  }
  return Fail(
      "usage: assetgen table <folder> <out.cpp> <namespace> <depfile> | "
      "assetgen blobs <out.cpp> <namespace> <name>=<file>...");
}
