// Command-line mistakes of the programs that parse with CLI11, told as every other
// message of theirs is: one line that starts with the program's name. Header only:
// the includer links CLI11.
#ifndef CALLDESK_PLATFORM_CLI_ERRORS_H_
#define CALLDESK_PLATFORM_CLI_ERRORS_H_

#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>

namespace calldesk {

/// Parses `argv` with `app`. Help and version go to standard output as CLI11 writes
/// them; a mistake goes to standard error as "<program>: <what>" with a hint. Returns
/// the exit status to end with, or -1 when the command line is good.
inline int ParseOrExplain(CLI::App& app, const std::string& program, int argc, char** argv) {
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {  // --help, --help-all, --version
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "%s: %s\n%s: see %s --help\n", program.c_str(), e.what(), program.c_str(),
                 program.c_str());
    return e.get_exit_code();
  }
  return -1;
}

/// An id check for samapid and the socket's name: the registers carry the id's low
/// byte, and the presence test needs it nonzero.
inline CLI::Validator MultiplexIdRule() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        std::size_t used = 0;
        long id = -1;
        try {
          id = std::stol(text, &used);
        } catch (const std::exception&) {
          used = 0;
        }
        if (used != text.size() || id <= 0 || id > 0x7FFFFFFF || (id & 0xFF) == 0)
          return "'" + text +
                 "' is not a multiplex id: a positive number whose low byte is not 0 "
                 "(1 to 255, or a larger one that is not a multiple of 256)";
        return {};
      },
      "ID");
}

/// A number from `lo` to `hi`, told as the rule it is ("'0' is not a number from 1 to
/// 3600") rather than CLI11's range text in six decimals.
inline CLI::Validator NumberFrom(double lo, double hi) {
  auto shown = [](double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.15g", v);
    return std::string(buf);
  };
  return CLI::Validator(
      [=](std::string& text) -> std::string {
        std::size_t used = 0;
        double v = 0;
        try {
          v = std::stod(text, &used);
        } catch (const std::exception&) {
          used = 0;
        }
        if (used == 0 || used != text.size() || !(v >= lo && v <= hi))
          return "'" + text + "' is not a number from " + shown(lo) + " to " + shown(hi);
        return {};
      },
      "NUMBER " + shown(lo) + ".." + shown(hi));
}

/// A whole number from `lo` to `hi`, told as NumberFrom tells it.
inline CLI::Validator WholeNumberFrom(long lo, long hi) {
  return CLI::Validator(
      [=](std::string& text) -> std::string {
        std::size_t used = 0;
        long v = 0;
        try {
          v = std::stol(text, &used);
        } catch (const std::exception&) {
          used = 0;
        }
        if (used == 0 || used != text.size() || v < lo || v > hi)
          return "'" + text + "' is not a whole number from " + std::to_string(lo) + " to " +
                 std::to_string(hi);
        return {};
      },
      "NUMBER " + std::to_string(lo) + ".." + std::to_string(hi));
}

}  // namespace calldesk

#endif  // CALLDESK_PLATFORM_CLI_ERRORS_H_
