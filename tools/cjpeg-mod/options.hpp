#pragma once
// The command line of cjpeg-mod:
//
//   cjpeg-mod [-quality N] [-optimize] [-progressive] [-sample HxV[,HxV...]]
//             [-quant-table N] FILE
//
// Every argument before the last is an option; the last one always names
// the input JPEG, whatever it looks like.

#include <string>
#include <vector>

namespace cjpeg {

// Sampling is one component's horizontal and vertical sampling factor (1-4).
struct Sampling {
  int H = 1;
  int V = 1;
};

struct Options {
  // Quality 0-100 scales the base quantisation tables (libjpeg's formula).
  int Quality = 75;
  // Optimize asks for Huffman tables computed for this image.
  bool Optimize = false;
  // Progressive writes a progressive JPEG (with optimised Huffman tables).
  bool Progressive = false;
  // QuantTable picks the base table set: 0 the JPEG standard's Annex K
  // tables, 3 one table tuned for photographs, used for every component.
  int QuantTable = 0;
  // Samplings gives the factors of components 0, 1, ... in order; components
  // beyond the list get 1x1. Empty: libjpeg's defaults for the colour space.
  std::vector<Sampling> Samplings;
  // Input is the JPEG file to read.
  std::string Input;
};

// ParsedOptions is the options of a command line, or the reason it was
// refused (a one-line text without a newline) in Error.
struct ParsedOptions {
  Options Opts;
  std::string Error;
};

// ParseOptions reads the arguments that follow the program name.
ParsedOptions ParseOptions(const std::vector<std::string>& args);

}  // namespace cjpeg
