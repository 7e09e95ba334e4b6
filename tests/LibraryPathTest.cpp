// The programs as built find their libraries only beside themselves: their
// RUNPATH holds no empty or relative entry (an empty one is the working
// directory), and a library planted in the working directory under the name
// of one they need is never loaded.

#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "TempDir.h"

extern char** environ;

namespace torva {
namespace {

namespace fs = std::filesystem;

struct Program {
  const char* name;
  const char* path;
  std::vector<std::string> args;  // a run that starts and ends at once
};

const Program kPrograms[] = {
    {"torva-modem", TORVA_MODEM_PATH, {"--help"}},
    {"torva", TORVA_PROGRAM_PATH, {"--version"}},
};

// Libraries both programs load at start, under their sonames.
const char* const kPlantedNames[] = {"libsoxr.so.0", "libportaudio.so.2", "libpulse-simple.so.0", "libjack.so.0"};

// The DT_RUNPATH and DT_RPATH strings of a 64-bit ELF file, read from its
// dynamic section; nullopt when the file cannot be read as one.
std::optional<std::vector<std::string>> searchPaths(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (image.size() < sizeof(Elf64_Ehdr) || std::memcmp(image.data(), ELFMAG, SELFMAG) != 0 ||
      image[EI_CLASS] != ELFCLASS64) {
    return std::nullopt;
  }
  auto at = [&image](std::size_t offset, auto& value) {
    if (offset + sizeof value > image.size()) return false;
    std::memcpy(&value, image.data() + offset, sizeof value);
    return true;
  };
  Elf64_Ehdr header;
  at(0, header);
  std::vector<Elf64_Shdr> sections(header.e_shnum);
  for (int i = 0; i < header.e_shnum; ++i) {
    if (!at(header.e_shoff + static_cast<std::size_t>(i) * header.e_shentsize, sections[i])) return std::nullopt;
  }
  std::vector<std::string> found;
  for (const Elf64_Shdr& section : sections) {
    if (section.sh_type != SHT_DYNAMIC || section.sh_link >= sections.size()) continue;
    const Elf64_Shdr& strings = sections[section.sh_link];
    for (std::size_t offset = section.sh_offset; offset + sizeof(Elf64_Dyn) <= section.sh_offset + section.sh_size;
         offset += sizeof(Elf64_Dyn)) {
      Elf64_Dyn entry;
      if (!at(offset, entry)) return std::nullopt;
      if (entry.d_tag != DT_RUNPATH && entry.d_tag != DT_RPATH) continue;
      const std::size_t start = strings.sh_offset + entry.d_un.d_val;
      if (start >= image.size()) return std::nullopt;
      found.emplace_back(image.c_str() + start);
    }
  }
  return found;
}

std::vector<std::string> entries(const std::string& searchPath) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(searchPath);
  while (std::getline(in, part, ':')) parts.push_back(part);
  if (!searchPath.empty() && searchPath.back() == ':') parts.emplace_back();  // a trailing empty entry
  if (searchPath.empty()) parts.emplace_back();
  return parts;
}

TEST(LibraryPath, TheProgramsSearchOnlyBesideThemselves) {
  for (const Program& p : kPrograms) {
    SCOPED_TRACE(p.name);
    const auto paths = searchPaths(p.path);
    ASSERT_TRUE(paths.has_value()) << "not a 64-bit ELF file: " << p.path;
    ASSERT_FALSE(paths->empty()) << "no RUNPATH: our libraries would not be found";
    for (const std::string& path : *paths) {
      for (const std::string& entry : entries(path)) {
        EXPECT_TRUE(entry.rfind("$ORIGIN", 0) == 0 || (!entry.empty() && entry[0] == '/'))
            << "entry \"" << entry << "\" of " << path << " depends on the working directory";
      }
    }
  }
}

// Runs the program in directory `cwd` with extra environment entries and
// returns its exit status (-1 when it could not be run or was killed).
int runIn(const Program& p, const fs::path& cwd, const std::vector<std::string>& extraEnvironment) {
  std::vector<std::string> env(extraEnvironment);
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "LD_LIBRARY_PATH=", 16) != 0) env.emplace_back(*e);
  }
  env.emplace_back("QT_QPA_PLATFORM=offscreen");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> all = {p.path};
  all.insert(all.end(), p.args.begin(), p.args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Glibc 2.36 has no addchdir action; the child is started from a
  // directory we change to and back.
  const fs::path previous = fs::current_path();
  fs::current_path(cwd);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  fs::current_path(previous);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(LibraryPath, ALibraryPlantedInTheWorkingDirectoryIsNotLoaded) {
  const test::TempDir temp("torva-planted");
  const fs::path& cwd = temp.path();
  for (const char* name : kPlantedNames) fs::copy_file(TORVA_PLANTED_LIBRARY, cwd / name);
  const fs::path marker = cwd / "marker";
  const std::string markerEntry = "TORVA_PLANTED_MARKER=" + marker.string();
  for (const Program& p : kPrograms) {
    SCOPED_TRACE(p.name);
    fs::remove(marker);
    EXPECT_EQ(runIn(p, cwd, {markerEntry}), 0);
    EXPECT_FALSE(fs::exists(marker)) << "a library from the working directory was loaded";
    // The plant itself works: searched on purpose, it is loaded.
    runIn(p, cwd, {markerEntry, "LD_LIBRARY_PATH=" + cwd.string()});
    EXPECT_TRUE(fs::exists(marker)) << "the planted library never loads, so the check above proves nothing";
  }
}

}  // namespace
}  // namespace torva
