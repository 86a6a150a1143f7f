#pragma once

#include "autopatcher/tool/CommandLine.h"

// The autopatch program's subcommands, each on the options its command line gave; each returns
// the process exit code.
int RunCommand(const autopatcher::CommandLine::Publish& publish);
int RunCommand(autopatcher::ServeOptions options);
int RunCommand(const autopatcher::FetchSession::Options& options);
int RunCommand(const autopatcher::CommandLine::Init& init);
int RunCommand(const autopatcher::CommandLine::Migrate& migrate);
