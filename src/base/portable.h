#pragma once

// Where a Linux call has no macOS counterpart, the code takes a plain POSIX path on macOS. A
// test-only build (cmake -DHALVERN_PORTABLE_POSIX=ON) takes those paths on Linux too, so that they
// run in CI; a build that ships never sets it.
#if defined(__APPLE__) || defined(HALVERN_PORTABLE_POSIX)
#define HALVERN_PORTABLE 1
#else
#define HALVERN_PORTABLE 0
#endif
