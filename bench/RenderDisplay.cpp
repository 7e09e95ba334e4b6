// render_display: the graph of a received recording as a PNG, through the
// same functions torva-modem's picture options call. Made docs/waterfall.png.
//
//   render_display [--freq HZ] [--display MODE] IN.wav OUT.png
//
// Without --display: the scrolling waterfall of the whole recording, one
// line per 150 ms tick, newest at the top. With --display MODE: the last
// 400 x 260 frame of that display.

#include <CLI/CLI.hpp>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "tools/AudioFile.h"
#include "tools/DisplayRender.h"
#include "tools/PngFile.h"

int main(int argc, char** argv) {
  CLI::App app{"the terminal's graph of a received recording as a PNG"};
  torva::ReceiveSettings settings;
  std::optional<int> mode;
  std::string in, out;
  app.add_option("--freq", settings.frequencyHz, "centre frequency [Hz]")->check(CLI::Range(500.0, 3000.0));
  app.add_option("--display", mode, "1 scope, 2 spectrum, 3 acquisition, 4 constellation, 5 phase error, "
                                    "9 waterfall, 10 scrolling waterfall");
  app.add_option("IN.wav", in, "received audio")->required();
  app.add_option("OUT.png", out, "picture")->required();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 2;
  }
  std::vector<double> samples;
  std::vector<uint8_t> rgb;
  int width = 0, height = 0;
  std::string error;
  const bool ok = torva::readAudio48k(in, samples, error) &&
                  (mode ? torva::renderDisplay(samples, *mode, settings, rgb, width, height, error)
                        : torva::renderWaterfallHistory(samples, settings, rgb, width, height, error)) &&
                  torva::writePngAtomic(out, rgb.data(), width, height, error);
  if (!ok) {
    std::fprintf(stderr, "render_display: %s\n", error.c_str());
    return 2;
  }
  return 0;
}
