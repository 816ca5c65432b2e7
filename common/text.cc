/*
 * Turns byte strings into other strings, numbers or flags: case, blanks, cuts, padding, end lines.
 * Each function works on its argument alone and keeps nothing between calls. Letters are told by
 * their ASCII codes, so the locale has no say in which of them change case. NotAnEndLine relies on
 * IsEndLine, which folds case through Upper.
 */
#include "common/text.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace calldesk {

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string TrimLeft(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  return std::string(s.substr(i));
}

std::string TrimRight(std::string_view s) {
  size_t n = s.size();
  while (n > 0 && s[n - 1] == ' ') --n;
  return std::string(s.substr(0, n));
}

// The text from TrimLeft lives until the whole expression ends, so TrimRight can take it as a
// view.
std::string Trim(std::string_view s) { return TrimRight(TrimLeft(s)); }

double LeadingNumber(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  size_t start = i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  // Digits on both sides of the point count together: ".5" is a number, "-." gives 0.
  if (digits == 0) return 0;
  size_t mantissa_end = i;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E' || s[i] == 'd' || s[i] == 'D')) {
    size_t j = i + 1;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    size_t exp_digits = 0;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j, ++exp_digits;
    // An exponent mark counts only with digits behind it: "5E+" reads as 5, while "12D3" becomes
    // "12e3" and gives 12000.
    if (exp_digits > 0) mantissa_end = j;
  }
  std::string text(s.substr(start, mantissa_end - start));
  for (char& c : text)
    if (c == 'd' || c == 'D') c = 'e';
  double v = std::strtod(text.c_str(), nullptr);
  if (!std::isfinite(v)) return 0;
  return v;
}

std::string Number(double k) {
  char buf[64];
  // 2.0 gives " 2"; whole values from 1e15 up take the other branch and come out as " 1e+15".
  if (k == std::floor(k) && std::fabs(k) < 1e15) {
    std::snprintf(buf, sizeof buf, "%.0f", std::fabs(k));
  } else {
    std::snprintf(buf, sizeof buf, "%.7g", std::fabs(k));
  }
  return std::string(k < 0 ? "-" : " ") + buf;
}

std::string Left(std::string_view s, long n) {
  if (n <= 0) return {};
  return std::string(s.substr(0, static_cast<size_t>(n)));
}

std::string Right(std::string_view s, long n) {
  if (n <= 0) return {};
  size_t k = static_cast<size_t>(n);
  if (k >= s.size()) return std::string(s);
  return std::string(s.substr(s.size() - k));
}

std::string PadCut(std::string_view s, size_t n) {
  std::string out(s.substr(0, std::min(n, s.size())));
  out.resize(n, ' ');
  return out;
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool IsEndLine(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && line[i] == ' ') ++i;
  return Upper(line.substr(i, 3)) == "/EX";
}

std::string ControlsAsBlanks(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // As unsigned values, bytes from 80h up lie above both tests and pass unchanged.
    auto b = static_cast<unsigned char>(c);
    if ((b > 0 && b < 0x20) || b == 0x7F) c = ' ';
  }
  return out;
}

std::string NotAnEndLine(std::string_view line) {
  std::string out(line);
  // IsEndLine has found only blanks before the slash, so the first "/" is the one to blank: " /ex"
  // becomes "  ex".
  if (IsEndLine(out)) out[out.find('/')] = ' ';
  return out;
}


}  // namespace calldesk
