/*
 * Turns the component's command line into a THalArgs, starting from the defaults and overwriting a
 * field for each option given. Parsing stops at the first argument it cannot use, puts the reason
 * in the error text and returns nothing, so a caller never sees half-filled settings. Numbers and
 * names go through two small checkers first. When an option is repeated, the last value wins.
 */
#include "THaldenHalArgs.h"

#include <charconv>

namespace halden::hal {

const char* const HalUsage =
    "usage: halden [--host ADDR] [--port N] [--name NAME] [--period MS] [--wait-connected SECONDS]\n"
    "  --host ADDR    the height controller's address (default 10.1.1.188)\n"
    "  --port N       its TCP port (default 10070)\n"
    "  --name NAME    component name and pin prefix (default halden)\n"
    "  --period MS    how often the pins are read and written, 1 to 1000 (default 10)\n"
    "  --wait-connected SECONDS\n"
    "                 be ready for loadusr -W only once the link is up; fail after\n"
    "                 SECONDS, 1 to 3600 (default: ready at once)\n"
    "Load it with: loadusr -W halden --host ADDR (or loadusr -Wn NAME halden --name NAME ...)\n";

namespace {

std::optional<long> Number(const std::string& text, long min, long max) {
  long v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be one number: "80x" stops before its end and is refused, as are empty
  // text, a leading space or plus sign, and values too big for a long.
  if (ec != std::errc{} || end != text.data() + text.size() || v < min || v > max) return std::nullopt;
  return v;
}

// HAL names are at most 47 characters; the longest pin suffix is
// ".key.follow-fast" and ".register-rate" (16), so the prefix keeps to 31.
constexpr std::size_t MaxNameLength = 31;

bool ValidName(const std::string& name) {
  if (name.empty() || name.size() > MaxNameLength) return false;
  for (const char c : name) {
    // Plain ASCII ranges keep the result independent of the locale.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::optional<THalArgs> ParseHalArgs(const std::vector<std::string>& args, std::string& error) {
  THalArgs out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string option = args[i];
    std::string value;
    bool hasValue = false;
    // Both "--port 10070" and "--port=10070".
    if (const auto eq = option.find('='); option.starts_with("--") && eq != std::string::npos) {
      // Only the first '=' splits: "--port=10070" has it at index 6, giving the option "--port"
      // and the value "10070". Short options are not split, so "-n=x" ends up as an unknown
      // argument.
      value = option.substr(eq + 1);
      option.resize(eq);
      hasValue = true;
    }
    if (option == "-h" || option == "--help") {
      // Parsing goes on after a help request, so a bad argument later in the line still makes the
      // call fail.
      out.help = true;
      continue;
    }
    // Checked before a value is fetched, so a mistyped last option is reported as unknown rather
    // than as missing its value.
    if (option != "--host" && option != "--port" && option != "--name" && option != "-n" &&
        option != "--period" && option != "--wait-connected") {
      error = "unknown argument " + args[i];
      return std::nullopt;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) {
        error = "missing value for " + option;
        return std::nullopt;
      }
      // Advancing i here keeps the loop from reading the value as an option of its own.
      value = args[++i];
    }
    if (option == "--host") {
      if (value.empty()) {
        error = "empty --host";
        return std::nullopt;
      }
      out.host = value;
    } else if (option == "--port") {
      const auto v = Number(value, 1, 65535);
      if (!v) {
        error = "bad --port " + value;
        return std::nullopt;
      }
      // The range check above makes this narrowing lossless.
      out.port = static_cast<std::uint16_t>(*v);
    } else if (option == "--period") {
      const auto v = Number(value, 1, 1000);
      if (!v) {
        error = "bad --period " + value + " (1 to 1000 ms)";
        return std::nullopt;
      }
      out.period = std::chrono::milliseconds(*v);
    } else if (option == "--wait-connected") {
      const auto v = Number(value, 1, 3600);
      if (!v) {
        error = "bad --wait-connected " + value + " (1 to 3600 s)";
        return std::nullopt;
      }
      out.waitConnected = std::chrono::seconds(*v);
    } else {
      // Only --name and its short form -n are left for this branch; an option added to the list
      // above needs its own branch before it, or its value would be taken as the name.
      if (!ValidName(value)) {
        error = "bad --name " + value + " (letters, digits, '-', '_', '.'; at most 31)";
        return std::nullopt;
      }
      out.name = value;
    }
  }
  return out;
}

}  // namespace halden::hal
