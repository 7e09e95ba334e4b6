#pragma once
// Keeps ALSA's plugin modules loaded for the life of a test process.
//
// PortAudio probes every ALSA device, which loads plugin modules (and
// through them codec and X libraries) that allocate global state and are
// unloaded again when PortAudio terminates. LeakSanitizer then sees that
// memory with its owner gone and reports it as leaked from an "unknown
// module"; loaded with RTLD_NODELETE up front, the same modules stay and
// their memory stays reachable. Our own allocations are checked as before.

#include <dirent.h>
#include <dlfcn.h>

#include <string>

namespace torva::test {

inline void keepAlsaPluginsResident() {
  static const bool done = [] {
    // The plugin directory beside the ALSA library this process uses.
    Dl_info info{};
    void* symbol = dlsym(RTLD_DEFAULT, "snd_pcm_open");
    if (symbol == nullptr || dladdr(symbol, &info) == 0 || info.dli_fname == nullptr) return false;
    std::string directory = info.dli_fname;
    directory = directory.substr(0, directory.rfind('/') + 1) + "alsa-lib/";
    DIR* listing = opendir(directory.c_str());
    if (listing == nullptr) return false;
    while (const dirent* entry = readdir(listing)) {
      const std::string name = entry->d_name;
      if (name.size() > 3 && name.compare(name.size() - 3, 3, ".so") == 0) {
        dlopen((directory + name).c_str(), RTLD_NOW | RTLD_NODELETE);
      }
    }
    closedir(listing);
    return true;
  }();
  (void)done;
}

}  // namespace torva::test
