#pragma once

#include <cstdio>
#include <string>

// Where the download side writes: the downloader log and the console. The system's texts are
// written here in UTF-8 and stored in GBK, like every file it writes.

// A UTF-8 text (a literal, or aria2's and the system's own words) as GBK bytes.
std::string Ansi(const std::string& utf8);
// One entry in the downloader log; `ansiText` is GBK.
void LogLine(const std::string& ansiText);
// GBK text on a console that speaks the locale's UTF-8.
void ConsoleLine(std::FILE* stream, const std::string& ansiText);
