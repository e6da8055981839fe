// The command line: its parser, the checks argparse cannot make, and the
// reading of what it parsed.
#pragma once

#include "harvest/state.h"

namespace tarnwick::harvest {

// The parsed arguments of argv (None: sys.argv[1:]). A usage error (also: a
// negative count, an empty or reversed date window, --resume without a file
// it can read back, no page at all) exits through argparse: SystemExit(2).
// scrape's arguments gain pages_to_harvest: every page address, each once.
Ref parse_command_line(PyObject* module, PyObject* argv);

// Whether args.command is the subcommand `name`.
bool is_command(PyObject* args, const char* name);

// A text bound of the parsed arguments, or NULL when not given; holder keeps it.
PyObject* bound_attr(PyObject* args, const char* name, Ref& holder);

}  // namespace tarnwick::harvest
