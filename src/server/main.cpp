// imgpress: a local server that compresses image files in place.

#include <cstdio>
#include <exception>

#include "app/util/panic.hpp"
#include "server/start.hpp"

int main(int argc, char** argv) {
  try {
    return server::Run(argc, argv);
  } catch (const util::Panic& p) {
    std::fprintf(stderr, "panic: %s\n", p.what());
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fatal: %s\n", e.what());
    return 2;
  }
}
