/*
 * Converts log text through the system's 8-bit encoding and writes its bytes unchanged to the
 * stream.
 */
#include "LogSinks.h"

namespace halden {

std::string ToLogText(const QString& text) { return text.toLocal8Bit().toStdString(); }

QString FromLogText(const char* text) { return QString::fromLocal8Bit(text); }

void WriteText(std::FILE* to, const std::string& text) { std::fputs(text.c_str(), to); }

}  // namespace halden
