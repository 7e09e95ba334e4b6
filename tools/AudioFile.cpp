/*
 * Loads a whole recording through AudioReader, or writes a WAV or text through OutputFile; each
 * function returns false at the first step that fails.
 */
#include "tools/AudioFile.h"

#include <system_error>

#include "tools/AudioReader.h"
#include "base/OutputFile.h"
#include "tools/WavWriter.h"

namespace torva {

std::string oneLine(const char* text) {
  std::string s = text ? text : "unknown error";
  // Line breaks turn into spaces before the end is trimmed, so "bad file.\n" becomes "bad file. "
  // and then "bad file".
  for (char& c : s) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.pop_back();
  return s;
}


bool readAudio48k(const std::string& path, std::vector<double>& samples, std::string& error) {
  AudioReader reader;
  if (!reader.open(path, error)) return false;
  std::vector<double> all;
  std::vector<double> chunk(1 << 14);
  for (std::size_t n; (n = reader.read(chunk.data(), chunk.size())) > 0;) {
    all.insert(all.end(), chunk.begin(), chunk.begin() + std::ptrdiff_t(n));
  }
  // A read of 0 ends the loop on failure too; only the reader's error tells a broken file from a
  // finished one.
  if (!reader.error().empty()) {
    error = reader.error();
    return false;
  }
  samples.swap(all);
  return true;
}

bool writeWav48k(const std::string& path, const std::vector<int16_t>& samples, std::string& error) {
  OutputFile file;
  WavWriter wav;
  // commit is reached only after finish has succeeded.
  return file.create(path, error) && wav.open(file, error) && wav.write(samples.data(), samples.size(), error) &&
         wav.finish(error) && file.commit(error);
}

bool writeFileAtomic(const std::string& path, const std::string& content, std::string& error) {
  OutputFile file;
  return file.create(path, error) && file.append(content, error) && file.commit(error);
}

}  // namespace torva
