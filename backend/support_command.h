#pragma once

// `velmora-backend support ...`: the support staff's commands. They talk to
// the running backend over its own wire API (REST and storage) as
// service_role, with a short-lived key signed by the data folder's secret,
// so that a staff reply reaches the ticket's owner over realtime at once.
//
//   velmora-backend support list   [--data-dir DIR] [--url URL] [--status STATUS]
//   velmora-backend support reply  [--data-dir DIR] [--url URL] --ticket ID --message TEXT
//                                  [--attach FILE] [--name NAME]
//   velmora-backend support status [--data-dir DIR] [--url URL] --ticket ID --status STATUS

#include <string>

// argv[1] is "support". Answers the process's exit status: 0 done, 1 the
// backend refused or could not be reached, 2 bad usage.
int runSupportCommand(int argc, char **argv, const std::string &defaultDataDir);
void printSupportUsage();
