// A stand-in core for the asset tests. It answers "-v" as the trailer at the
// end of its own file says, so that copies of one program can differ in
// content, version and behaviour:
//
//   <program bytes> ... "\n#fake-core " <words> "\n"
//
//   version=<text>  print "Mihomo Meta <text> ..." (without it: no version)
//   count           append a line to "<own path>.runs" for every run
//   where           write its working folder to "<own path>.cwd"
//   hang            never answer
//   replace-self    replace the own file by a different one, then answer
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

namespace {

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::string(argv[1]) != "-v") return 2;
  const std::string self = argv[0];
  const std::string content = readAll(self);
  const std::string tail = content.substr(content.size() > 512 ? content.size() - 512 : 0);
  const std::string marker = "\n#fake-core ";
  std::string words;
  if (auto at = tail.rfind(marker); at != std::string::npos) {
    words = tail.substr(at + marker.size());
  }
  std::istringstream ws(words);
  std::string version;
  bool hang = false, replaceSelf = false, count = false, where = false;
  for (std::string w; ws >> w;) {
    if (w.rfind("version=", 0) == 0) version = w.substr(8);
    hang = hang || w == "hang";
    replaceSelf = replaceSelf || w == "replace-self";
    count = count || w == "count";
    where = where || w == "where";
  }
  if (where) {
    std::ofstream(self + ".cwd", std::ios::binary) << std::filesystem::current_path().string();
  }
  if (count) std::ofstream(self + ".runs", std::ios::app) << "run\n";
  while (hang) std::this_thread::sleep_for(std::chrono::seconds(1));
  if (replaceSelf) {
    std::ofstream(self + ".new", std::ios::binary) << content << "changed";
    std::filesystem::rename(self + ".new", self);
  }
  if (version.empty()) {
    std::printf("fake core without a version\n");
  } else {
    std::printf("Mihomo Meta %s linux amd64 with go1.22.5 Tue Jan 1 00:00:00 UTC 2025\n",
                version.c_str());
  }
  return 0;
}
