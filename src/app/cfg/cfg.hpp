#pragma once
// cfg / CFG: the process-wide configuration. Filled from the environment at
// the very start and from the command line right after; never changed once
// the server accepts requests, so every thread reads it without a lock.

#include <string>

namespace conf {

struct cfg {
  std::string CacheDir;  // backups and thumbnails live beneath it
  std::string BinDir;    // the tool directory
  bool Debug = false;    // debug mode: log file and DEBUG threshold
};

// CFG is the one instance; Init creates it. Readers may assume it exists once
// the start sequence has run its first step.
extern cfg* CFG;

// FromEnvironment builds the defaults: CacheDir "/tmp"; BinDir the value of
// GOPATH joined with "src" (just "src" when GOPATH is unset or empty); Debug
// true when vexa_debug holds any non-empty text.
cfg FromEnvironment();

// Init creates CFG from the environment (step 1 of the start sequence).
void Init();

// GoSyntax renders the record in source-literal form:
// &conf.cfg{CacheDir:"/tmp", BinDir:"src", Debug:false}
std::string GoSyntax(const cfg& c);

// QuoteText puts a text in double quotes with backslash escapes for quotes,
// backslashes and characters that cannot be printed.
std::string QuoteText(std::string_view text);

}  // namespace conf
