// Host support library: the message and parameter service that
// vexoLaserControl reports through. Messages are GBK-encoded byte strings.
//
// This stand-in prints each message to standard error, converted from GBK to
// UTF-8 (colour 1 in red when standard error is a terminal), unless the host
// installs its own handler. On POSIX a standard error that cannot take the
// line at once (a pipe nobody reads) loses it rather than blocking the
// caller, and a closed one raises no SIGPIPE. Settings are on unless the host turned them off:
// a message is better shown once too often than lost.
#pragma once

#include <functional>
#include <string>

#if defined(_WIN32)
#if defined(VEXO_FUNCTIONS_BUILD)
#define VEXO_FUNCTIONS_API __declspec(dllexport)
#else
#define VEXO_FUNCTIONS_API __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define VEXO_FUNCTIONS_API __attribute__((visibility("default")))
#else
#define VEXO_FUNCTIONS_API
#endif

namespace vexo {

// Shows one message (GBK text). Colour 1 marks a failure.
VEXO_FUNCTIONS_API bool APPshowMessage(std::string text, int color);

// A named on/off setting of the host; true means show. Unknown names are on.
VEXO_FUNCTIONS_API bool APPgetParamBool(std::string name);

// Colour of the library's success messages; read at each use. Starts at 0.
VEXO_FUNCTIONS_API extern int G_appshowMsg_defaultColor;

// Receives every message in place of the default printer. The handler runs
// on the thread that reported; it must not report itself. An empty handler
// restores the printer.
using MessageHandler = std::function<void(const std::string& gbkText, int color)>;
VEXO_FUNCTIONS_API void APPsetMessageHandler(MessageHandler handler);

// Sets a named on/off setting for APPgetParamBool.
VEXO_FUNCTIONS_API void APPsetParamBool(std::string name, bool value);

}  // namespace vexo
