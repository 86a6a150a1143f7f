#pragma once

// The game's own downloader program, recognised by its window title (ProcessMarkers).
inline constexpr const char* kDownloaderProgram = "Tidewell.exe";

// Starts the downloader through the shell unless its window exists. Failures are not reported.
void StartDownloader();

// Ends the process that owns the downloader's window, if there is one (done at start-up).
// False when there was no such window or its process could not be ended.
bool TerminateDownloader();
