#pragma once

// Subcommands of the autopatch program; each returns the process exit code.
int RunPublish(int argc, char** argv);
int RunServe(int argc, char** argv);
int RunFetch(int argc, char** argv);
int RunInit(int argc, char** argv);
int RunMigrate(int argc, char** argv);
