#pragma once
// Reads an ADIF file with an independent reader, the npm package
// adif-parser-ts, which the build fetches into the build tree (see
// tests/adif/). The tests themselves never go to the network: without the
// package they skip, saying why.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace torva::test {

struct AdifContents {
  std::map<std::string, std::string> header;                 // field names in lower case, as the reader gives them
  std::vector<std::map<std::string, std::string>> records;
};

class AdifReader {
 public:
  // Empty when the reader can run; else why not.
  static std::string unavailableReason() {
    if (std::string(TORVA_NODE_PROGRAM).empty()) return "no node program (scripts/setup installs nodejs)";
    const std::filesystem::path module = std::filesystem::path(TORVA_ADIF_READER_DIR) / "node_modules/adif-parser-ts";
    if (std::filesystem::exists(module / "package.json")) return {};
    std::ifstream log(std::filesystem::path(TORVA_ADIF_READER_DIR) / "npm.log");
    std::stringstream text;
    text << log.rdbuf();
    std::string tail = text.str();
    if (tail.size() > 300) tail = tail.substr(tail.size() - 300);
    return "npm could not fetch adif-parser-ts into " + std::string(TORVA_ADIF_READER_DIR) +
           " when building (npm's output: " + (tail.empty() ? "none, was npm found?" : tail) + ")";
  }

  // False, with the reader's message in error, when it refuses the file.
  static bool read(const std::filesystem::path& file, AdifContents& contents, std::string& error) {
    const std::string command = "NODE_PATH='" + std::string(TORVA_ADIF_READER_DIR) + "/node_modules' '" +
                                TORVA_NODE_PROGRAM + "' '" + TORVA_ADIF_SCRIPT + "' '" + file.string() + "' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
      error = "cannot run node";
      return false;
    }
    std::string output;
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) output.append(chunk, n);
    const int status = ::pclose(pipe);
    if (status != 0) {
      error = output;
      return false;
    }
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string kind, name;
      words >> kind;
      std::size_t record = 0;
      if (kind == "record") words >> record;
      words >> name;
      std::string rest;
      std::getline(words, rest);
      const std::string value = unquote(rest);
      if (kind == "header") {
        contents.header[name] = value;
      } else if (kind == "record") {
        if (contents.records.size() <= record) contents.records.resize(record + 1);
        contents.records[record][name] = value;
      } else {
        error = "unexpected reader output: " + line;
        return false;
      }
    }
    return true;
  }

 private:
  // A JSON string of the reader's: our values hold no escapes but \n.
  static std::string unquote(const std::string& text) {
    const std::size_t start = text.find('"');
    const std::size_t end = text.rfind('"');
    std::string value;
    if (start == std::string::npos || end <= start) return value;
    for (std::size_t i = start + 1; i < end; ++i) {
      if (text[i] == '\\' && i + 1 < end) {
        ++i;
        value += text[i] == 'n' ? '\n' : text[i];
      } else {
        value += text[i];
      }
    }
    return value;
  }
};

}  // namespace torva::test
