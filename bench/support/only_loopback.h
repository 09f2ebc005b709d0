// Hostile load tools run only where nothing they provoke can leave the
// machine: in a network namespace of their own, whose only interface is the
// loopback one (the run scripts make it with `unshare --net`).
#pragma once

// true when every network interface this process sees is "lo".
bool only_loopback_interfaces();

// When that is not so, says why `tool` refuses to run (on standard error)
// and returns false.
bool only_loopback_or_refuse(const char* tool);
