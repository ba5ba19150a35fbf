#pragma once
// execute: the generic runner behind the five tool operations of compress.hpp.
// Internal to the image utilities (and their tests); the pipeline calls the
// tool operations, never this.

#include <string>
#include <vector>

#include "app/util/error.hpp"
#include "app/util/img/compress.hpp"

namespace img {

// execute runs the executable `name` of the tool directory conf::CFG->BinDir
// with `args` after argument zero, and waits until it has ended and both of
// its output streams have been read to their end.
//
// The tool path is util::JoinPath(BinDir, name); it is argument zero and the
// text that the log lines show. A relative BinDir is taken relative to the
// server's working directory, as every other path is. The tool runs with
// BinDir as its working directory, the server's environment, standard input
// on /dev/null, default signal dispositions and an empty signal mask, and no
// descriptor of the server other than its three standard streams (which are
// its own pipes and /dev/null). The tool never outlives the server: it is
// killed (SIGKILL, PR_SET_PDEATHSIG) when the calling thread ends, also when
// the whole server is killed; the calling thread waits for the tool anyway.
//
// Result, with the lines logged on "img" at ERROR:
//  - the tool did not start, was ended by a signal or exited with a non-zero
//    status: "[CMD] <tool path> : <stderr text>"; no bytes; the error is
//    "exit status N", "signal: killed" (the signal's description in lower
//    case, " (core dumped)" when it dumped core) or
//    "fork/exec <tool path>: <reason>" for a start failure (a missing or
//    non-executable tool or a missing tool directory);
//  - exit status 0 with at least one byte on standard error:
//    "[TOOL] Err <tool path> : [stdout bytes in decimal]"; the bytes of
//    standard error and an error whose text is exactly those bytes;
//  - exit status 0 and nothing on standard error: the bytes of standard
//    output and no error.
//
// Precondition: conf::CFG exists. Thread-safe: a run shares nothing with any
// other, every descriptor it opens is close-on-exec, and the child is always
// reaped before the call returns, also when it throws (std::bad_alloc).
util::Result<Bytes> execute(const std::string& name, const std::vector<std::string>& args);

// KillRunningTools ends every tool running now with SIGKILL, and every tool
// started from now on as soon as it starts, so the runs fail ("signal:
// killed") and their pipelines put the originals back. For a stopping
// server; there is no way back. Thread-safe.
void KillRunningTools();

}  // namespace img
