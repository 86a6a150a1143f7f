#pragma once

// Names by which separate processes find the launcher and the programs it drives. Each is
// known to another program as well, so each is spelt in this one place only.
namespace ProcessMarkers {

// The launcher's window title; a later start looks for it to find the running launcher.
inline constexpr const char* kLauncherWindowTitle = "kmzblauncher";
// The window title of the game's own downloader program.
inline constexpr const char* kDownloaderWindowTitle = "Orvanna下载器";
// The console title aria2 runs under; a running aria2 is recognised by it.
inline constexpr const char* kAria2WindowTitle = "aria2c_window";
// The named mutex the launcher holds while it drives aria2.
inline constexpr const char* kAria2Mutex = "ShareMemoryMutex";

} // namespace ProcessMarkers
