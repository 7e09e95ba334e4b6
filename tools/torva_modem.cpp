// torva-modem: the terminal's signal chain on WAV files, from the command line.

#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  CLI::App app{"torva-modem - Torva's digital-voice modem on WAV files"};
  app.require_subcommand(1);

  std::string in, out;
  auto* tx = app.add_subcommand("tx", "modulate speech or codec bits into a WAV file");
  tx->add_option("IN.wav", in)->required();
  tx->add_option("OUT.wav", out)->required();
  auto* rx = app.add_subcommand("rx", "demodulate a received WAV file");
  rx->add_option("IN.wav", in)->required();
  rx->add_option("OUT.wav", out);
  auto* sim = app.add_subcommand("sim", "pass a WAV file through a simulated radio channel");
  sim->add_option("IN.wav", in)->required();
  sim->add_option("OUT.wav", out)->required();
  auto* ber = app.add_subcommand("ber", "measure the bit error rate over a simulated channel");

  CLI11_PARSE(app, argc, argv);
  for (auto* sub : {tx, rx, sim, ber}) {
    if (sub->parsed()) {
      std::fprintf(stderr, "torva-modem: '%s' is not available in this build yet\n",
                   sub->get_name().c_str());
    }
  }
  return 2;
}
