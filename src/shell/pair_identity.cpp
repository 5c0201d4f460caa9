// This build's identity on the pair's protocol, alone in its file: a program that links another
// definition (the tests' stand-ins for a build of another version or protocol) overrides it.
#include <string>

#include "base/version.h"
#include "shell/pair_protocol.h"

#ifndef HALVERN_PAIR_PROTOCOL
#define HALVERN_PAIR_PROTOCOL ::halvern::shell::pair::PROTOCOL
#endif
#ifndef HALVERN_PAIR_VERSION
#define HALVERN_PAIR_VERSION ::halvern::APP_VERSION
#endif

namespace halvern::shell::pair {

Hello this_build() { return Hello{HALVERN_PAIR_PROTOCOL, std::string(HALVERN_PAIR_VERSION)}; }

}  // namespace halvern::shell::pair
