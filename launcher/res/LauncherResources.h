#pragma once

// Registers the launcher's images with Qt's resource system: image number N at ":/PNG/N" (PNG or
// JPEG content), the application icon's sizes at ":/ICON/128/<size>" (16 to 256). The resources
// live in a static library, so the program calls this once before it loads any of them.
void InitLauncherResources();
