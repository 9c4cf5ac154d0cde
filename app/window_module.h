// The native window's module (GTK and WebKit), loaded at run time when a window opens, from beside
// the executable or from the installed module folder (lib/velmora): the server alone never maps
// those libraries, which would otherwise be most of its memory. Built only with the window
// (VELMORA_HAS_WINDOW).
#pragma once

#include <memory>
#include <string>

#include "app/window_gtk.h"

namespace velmora::app {

// The name of the module's file, beside the executable or in the installed module folder.
inline constexpr const char* kWindowModuleFile = "libvelmora-window.so";

// Loads the module once (any thread): empty when it is loaded, or why not in the user's words.
// A program linked with the module (the tests) uses its own copy.
std::string window_module_error();

// Whether GTK can open the display that the environment names; false when the module cannot be
// loaded. Call it on the thread that will run the window, before any window is made.
bool window_display_available();

// A new window on `settings` (Window's constructor, with its exceptions). std::runtime_error when
// the module cannot be loaded.
std::unique_ptr<Window> open_window(WindowSettings settings);

}  // namespace velmora::app
