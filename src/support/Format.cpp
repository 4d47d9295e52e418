/*
 * Expands a printf-style format against a list of typed arguments. formatArguments() walks the
 * format once, copies plain text, parses each directive into a Directive and passes it with the
 * next argument to appendConversion(), which chooses the output by the argument's kind. Numeric
 * conversions are printed by snprintf through appendNumber(), while text goes through
 * appendPadded(). Arguments are used up strictly in order, those for `*` before the value itself,
 * and a mismatch leaves a marker in the output instead of failing the call.
 */
#include "support/Format.h"

#include <algorithm>
#include <cstdio>
#include <limits>

namespace murmly {
namespace {

// Widths and precisions beyond this are clamped: a corrupt format must not allocate gigabytes.
constexpr int kMaximumFieldWidth = 4096;

// One parsed directive. `flags` holds every flag except '-', which is kept as leftAlign because a
// negative `*` width sets it too and appendPadded() needs it.
struct Directive {
  std::string flags;
  int width = -1;      // -1: none
  int precision = -1;  // -1: none
  bool leftAlign = false;
  bool boolAnnotation = false;
  int lengthBits = 32;  // the width named by the length modifier, for wrapping unsigned output
  char conversion = 0;
};

bool isFlag(char c) { return c == '-' || c == '+' || c == ' ' || c == '0' || c == '#'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Moves `i` past the whole run of digits. Clamping at each step keeps the product at 40969 or
// less, so a long run can't overflow the int. With no digits the answer is 0, which gives "%.f" a
// precision of 0, as in printf.
int readNumber(std::string_view format, std::size_t& i) {
  int value = 0;
  while (i < format.size() && isDigit(format[i])) {
    value = std::min(value * 10 + (format[i] - '0'), kMaximumFieldWidth);
    ++i;
  }
  return value;
}

// Reads the annotation's comma-separated words; only `bool` changes the output.
bool annotationSaysBool(std::string_view annotation) {
  // For "public, bool" the first pass takes "public" and the second " bool", which is trimmed and
  // matches. Without a comma, substr takes all that is left and the loop ends after that word.
  while (!annotation.empty()) {
    const auto comma = annotation.find(',');
    auto word = annotation.substr(0, comma);
    while (!word.empty() && word.front() == ' ') word.remove_prefix(1);
    while (!word.empty() && word.back() == ' ') word.remove_suffix(1);
    if (word == "bool") return true;
    if (comma == std::string_view::npos) break;
    annotation.remove_prefix(comma + 1);
  }
  return false;
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx): "é" is C3 A9 and counts as
// one.
std::size_t codePointCount(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

// The longest prefix holding at most `limit` code points.
std::string_view firstCodePoints(std::string_view s, std::size_t limit) {
  // The cut falls on the lead byte that would start one code point too many, so continuation bytes
  // stay with their character. With a limit of 1, "éa" is cut at index 2 and gives "é".
  std::size_t seen = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (seen == limit) return s.substr(0, i);
      ++seen;
    }
  }
  return s;
}

// Precision cuts the text first, then width pads what is left: "hello" under %6.3s becomes three
// spaces and "hel". Padding is made of spaces even when the 0 flag was given.
void appendPadded(std::string& out, std::string_view text, const Directive& d) {
  if (d.precision >= 0) text = firstCodePoints(text, static_cast<std::size_t>(d.precision));
  const std::size_t length = codePointCount(text);
  const std::size_t pad =
      d.width > 0 && static_cast<std::size_t>(d.width) > length ? d.width - length : 0;
  if (!d.leftAlign) out.append(pad, ' ');
  out.append(text);
  if (d.leftAlign) out.append(pad, ' ');
}

// Builds "%<flags><width>.<precision><length><conversion>" and lets snprintf print one value.
template <class Value>
void appendNumber(std::string& out, const Directive& d, const char* length, char conversion,
                  Value value) {
  std::string spec = "%" + d.flags;
  if (d.leftAlign) spec += '-';
  if (d.width >= 0) spec += std::to_string(d.width);
  if (d.precision >= 0) spec += "." + std::to_string(d.precision);
  // snprintf trusts the spec about the type of the value, so callers must pair "ll" with a long
  // long or unsigned long long, and an empty length with a double.
  spec += length;
  spec += conversion;
  char buffer[128];
  const int needed = std::snprintf(buffer, sizeof buffer, spec.c_str(), value);
  if (needed < 0) {
    out += kBadFormatArgument;
  } else if (static_cast<std::size_t>(needed) < sizeof buffer) {
    out.append(buffer, static_cast<std::size_t>(needed));
  } else {
    // snprintf answers the full length even when the buffer was too small, so the second call gets
    // that length plus one byte for the terminating null, which resize() then drops.
    std::string big(static_cast<std::size_t>(needed) + 1, '\0');
    std::snprintf(big.data(), big.size(), spec.c_str(), value);
    big.resize(static_cast<std::size_t>(needed));
    out += big;
  }
}

// Keeps the low `bits` bits: -1 becomes FFFFFFFF at 32 bits and FF at 8. The 64-bit case is apart
// because shifting a 64-bit value by 64 is undefined.
std::uint64_t wrapToLength(std::int64_t value, int bits) {
  const auto raw = static_cast<std::uint64_t>(value);
  return bits >= 64 ? raw : raw & ((std::uint64_t{1} << bits) - 1);
}

void appendConversion(std::string& out, const Directive& d, const FormatArgument& arg) {
  using Kind = FormatArgument::Kind;
  switch (d.conversion) {
    case 'd':
    case 'i':
      // The annotation has no effect on floating and string arguments; they fall through to the
      // mismatch marker below.
      if (d.boolAnnotation && arg.kind() != Kind::floating && arg.kind() != Kind::string) {
        const bool truth = arg.kind() == Kind::signedInteger ? arg.signedValue() != 0
                                                             : arg.unsignedValue() != 0;
        appendPadded(out, truth ? "true" : "false", d);
      } else if (arg.kind() == Kind::signedInteger) {
        appendNumber(out, d, "ll", 'd', static_cast<long long>(arg.signedValue()));
      } else if (arg.kind() == Kind::unsignedInteger || arg.kind() == Kind::boolean) {
        // Printed with 'u', since a value above the signed maximum would come out negative under
        // 'd'.
        appendNumber(out, d, "ll", 'u', static_cast<unsigned long long>(arg.unsignedValue()));
      } else {
        out += kBadFormatArgument;
      }
      return;
    case 'u':
    case 'x':
    case 'X':
    case 'o':
      if (d.boolAnnotation && d.conversion == 'u' &&
          (arg.kind() == Kind::boolean || arg.kind() == Kind::unsignedInteger ||
           arg.kind() == Kind::signedInteger)) {
        const bool truth = arg.kind() == Kind::signedInteger ? arg.signedValue() != 0
                                                             : arg.unsignedValue() != 0;
        appendPadded(out, truth ? "true" : "false", d);
      } else if (arg.kind() == Kind::signedInteger) {
        // Signed values are stored widened to 64 bits, so a negative one is cut back here;
        // otherwise an int of -1 under %x would print sixteen f's instead of eight. Unsigned
        // arguments need no cut and print whole.
        appendNumber(out, d, "ll", d.conversion,
                     static_cast<unsigned long long>(wrapToLength(arg.signedValue(), d.lengthBits)));
      } else if (arg.kind() == Kind::unsignedInteger || arg.kind() == Kind::boolean) {
        appendNumber(out, d, "ll", d.conversion,
                     static_cast<unsigned long long>(arg.unsignedValue()));
      } else {
        out += kBadFormatArgument;
      }
      return;
    case 'c':
      // Only ASCII is taken, because a single byte above 0x7F is not a complete UTF-8 character.
      if ((arg.kind() == Kind::signedInteger && arg.signedValue() >= 0 &&
           arg.signedValue() <= 0x7F) ||
          (arg.kind() == Kind::unsignedInteger && arg.unsignedValue() <= 0x7F)) {
        const char c = static_cast<char>(arg.kind() == Kind::signedInteger ? arg.signedValue()
                                                                           : arg.unsignedValue());
        appendPadded(out, std::string_view(&c, 1), d);
      } else {
        out += kBadFormatArgument;
      }
      return;
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
    case 'a':
    case 'A': {
      double value = 0;
      switch (arg.kind()) {
        case Kind::floating: value = arg.floatingValue(); break;
        case Kind::signedInteger: value = static_cast<double>(arg.signedValue()); break;
        case Kind::unsignedInteger: value = static_cast<double>(arg.unsignedValue()); break;
        case Kind::boolean:
        case Kind::string: out += kBadFormatArgument; return;
      }
      appendNumber(out, d, "", d.conversion, value);
      return;
    }
    case 's':
    case '@':
      switch (arg.kind()) {
        case Kind::string: appendPadded(out, arg.stringValue(), d); break;
        case Kind::boolean: appendPadded(out, arg.unsignedValue() != 0 ? "true" : "false", d); break;
        case Kind::signedInteger: appendPadded(out, std::to_string(arg.signedValue()), d); break;
        case Kind::unsignedInteger: appendPadded(out, std::to_string(arg.unsignedValue()), d); break;
        case Kind::floating: {
          // The number is printed without the caller's width and precision, which then apply to
          // its text: 3.14159 under %.3s gives "3.1".
          Directive plain;
          plain.conversion = 'g';
          std::string number;
          appendNumber(number, plain, "", 'g', arg.floatingValue());
          appendPadded(out, number, d);
          break;
        }
      }
      return;
    // Not reached from formatArguments(), which lets through only the characters isConversion()
    // accepts, and each of those has a case above.
    default:
      return;
  }
}

bool isConversion(char c) {
  static constexpr std::string_view kConversions = "diuxXocfFeEgGaAs@";
  return kConversions.find(c) != std::string_view::npos;
}

}  // namespace

std::string formatArguments(std::string_view format, std::span<const FormatArgument> arguments) {
  std::string out;
  out.reserve(format.size() + 16 * arguments.size());
  std::size_t next = 0;  // the next argument to consume
  std::size_t i = 0;
  while (i < format.size()) {
    const char c = format[i];
    if (c != '%') {
      const auto end = format.find('%', i);
      const auto stop = end == std::string_view::npos ? format.size() : end;
      out.append(format.substr(i, stop - i));
      i = stop;
      continue;
    }
    // `start` remembers the '%', so that a directive that can't be used is copied from its
    // beginning.
    const std::size_t start = i++;
    if (i < format.size() && format[i] == '%') {
      out += '%';
      ++i;
      continue;
    }
    Directive d;
    if (i < format.size() && format[i] == '{') {
      const auto close = format.find('}', i);
      if (close == std::string_view::npos) {
        // Without a closing brace the end of the directive is unknown, so the rest of the format
        // is copied and the loop stops.
        out.append(format.substr(start));
        break;
      }
      d.boolAnnotation = annotationSaysBool(format.substr(i + 1, close - i - 1));
      i = close + 1;
    }
    // A leading 0 is taken here as a flag, before the width is read: "%08d" gives the flag "0" and
    // a width of 8.
    while (i < format.size() && isFlag(format[i])) {
      if (format[i] == '-') {
        d.leftAlign = true;
      } else {
        d.flags += format[i];
      }
      ++i;
    }
    bool missing = false;
    bool bad = false;
    // A `*` width or precision takes the next argument, which must be an integer.
    auto starArgument = [&](int& field, bool isWidth) {
      // A failed `*` only sets `missing` or `bad`. Parsing goes on to the conversion character, so
      // that one marker replaces the whole directive and none of it leaks into the output as text.
      if (next >= arguments.size()) {
        missing = true;
        return;
      }
      const FormatArgument& a = arguments[next++];
      long long value = 0;
      if (a.kind() == FormatArgument::Kind::signedInteger) {
        value = a.signedValue();
      } else if (a.kind() == FormatArgument::Kind::unsignedInteger) {
        // Capped before the cast, so that a huge unsigned value can't turn negative and be read as
        // left alignment.
        value = static_cast<long long>(
            std::min<std::uint64_t>(a.unsignedValue(), std::numeric_limits<int>::max()));
      } else {
        bad = true;
        return;
      }
      if (value < 0) {
        // printf: a negative width means left alignment, a negative precision none at all.
        if (isWidth) d.leftAlign = true;
        field = isWidth ? static_cast<int>(std::min<long long>(-value, kMaximumFieldWidth)) : -1;
      } else {
        field = static_cast<int>(std::min<long long>(value, kMaximumFieldWidth));
      }
    };
    if (i < format.size() && format[i] == '*') {
      starArgument(d.width, true);
      ++i;
    } else if (i < format.size() && isDigit(format[i])) {
      d.width = readNumber(format, i);
    }
    if (i < format.size() && format[i] == '.') {
      ++i;
      if (i < format.size() && format[i] == '*') {
        starArgument(d.precision, false);
        ++i;
      } else {
        d.precision = readNumber(format, i);
      }
    }
    // Length modifiers: only their width matters (see wrapToLength).
    while (i < format.size()) {
      const char m = format[i];
      if (m == 'h') {
        // The first h gives 16 bits and the second 8, so -1 under %hhx prints ff.
        d.lengthBits = d.lengthBits == 16 ? 8 : 16;
      } else if (m == 'l' || m == 'q' || m == 'z' || m == 'j' || m == 't' || m == 'L') {
        d.lengthBits = 64;
      } else {
        break;
      }
      ++i;
    }
    if (i >= format.size() || !isConversion(format[i])) {
      // Not a conversion we print (including %n, which must never write): copy it as written.
      const std::size_t stop = std::min(i + 1, format.size());
      // The stop is held to the end of the format because a directive may be cut short there: in
      // "50%" only the "%" is copied. Arguments already taken by a `*` stay used up.
      out.append(format.substr(start, stop - start));
      i = stop;
      continue;
    }
    d.conversion = format[i++];
    if (missing) {
      out += kMissingFormatArgument;
      continue;
    }
    if (bad) {
      // With the arguments "x", 1 and 2, "%*d %d" prints "<bad arg> 2": "x" fails as a width, 1 is
      // skipped and 2 goes to the second directive. `next` may pass the end here, so the tests on
      // it use >= and not ==.
      ++next;  // the value the bad `*` was meant for
      out += kBadFormatArgument;
      continue;
    }
    if (next >= arguments.size()) {
      out += kMissingFormatArgument;
      continue;
    }
    appendConversion(out, d, arguments[next++]);
  }
  return out;
}

}  // namespace murmly
