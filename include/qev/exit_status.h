// The statuses the supernode ends with, as service managers and scripts
// read them.
#pragma once

constexpr int EXIT_ORDERLY = 0;  // an orderly stop, or a help text that was asked for
// What it was given cannot be used: a rejected option or configuration
// line, a configuration file that cannot be opened, a failed check. The
// value is the conventional one for configuration errors, so that a service
// manager can tell it from a failure worth a restart.
constexpr int EXIT_CONFIG_ERROR = 78;
constexpr int EXIT_SOCKET_FAILED = -2;   // 254: a socket could not be opened or bound
constexpr int EXIT_OUT_OF_MEMORY = -1;   // 255
