// An event's text matched against its kind's format: the formats are printf's, so the literal
// text between conversions must be there as it stands and each conversion reads back what printf
// writes for it. A %s runs to the first place where the literal text after it follows.
#include <cctype>
#include <climits>
#include <cstring>

#include "replay/trace_reader.h"

namespace replay {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A decimal number at `*at`, with a sign where `signedValue`; false when there is none or it does
// not fit a long long.
bool Decimal(const std::string& text, std::size_t* at, bool signedValue, long long* value) {
  std::size_t i = *at;
  const bool negative = signedValue && i < text.size() && text[i] == '-';
  if (negative) ++i;
  const std::size_t first = i;
  unsigned long long magnitude = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) != 0; ++i) {
    const unsigned digit = static_cast<unsigned>(text[i] - '0');
    if (magnitude > (static_cast<unsigned long long>(LLONG_MAX) - digit) / 10) return false;
    magnitude = magnitude * 10 + digit;
  }
  if (i == first) return false;
  *value = negative ? -static_cast<long long>(magnitude) : static_cast<long long>(magnitude);
  *at = i;
  return true;
}

// Lower-case hex digits: exactly `width` of them, or 1 to 16 without a width.
bool Hexadecimal(const std::string& text, std::size_t* at, int width, long long* value) {
  std::size_t i = *at;
  unsigned long long v = 0;
  const std::size_t most = width > 0 ? static_cast<std::size_t>(width) : 16;
  for (; i < text.size() && i - *at < most && HexValue(text[i]) >= 0; ++i) v = v * 16 + static_cast<unsigned>(HexValue(text[i]));
  if (i == *at || (width > 0 && i - *at != static_cast<std::size_t>(width))) return false;
  if (width == 0 && i < text.size() && HexValue(text[i]) >= 0) return false;
  *value = static_cast<long long>(v);
  *at = i;
  return true;
}

}  // namespace

bool MatchForm(const char* format, const std::string& text, std::vector<TraceField>* fields) {
  fields->clear();
  std::size_t at = 0;
  for (const char* f = format; *f != '\0';) {
    if (*f != '%' || f[1] == '%') {
      if (at >= text.size() || text[at] != *f) return false;
      ++at;
      f += *f == '%' ? 2 : 1;
      continue;
    }
    ++f;
    int width = 0;
    while (std::isdigit(static_cast<unsigned char>(*f)) != 0) width = width * 10 + (*f++ - '0');
    while (*f == 'l' || *f == 'z' || *f == 'h') ++f;
    const char conversion = *f++;
    TraceField field;
    const std::size_t start = at;
    bool ok = false;
    switch (conversion) {
      case 'd':
      case 'i': ok = Decimal(text, &at, true, &field.number); break;
      case 'u': ok = Decimal(text, &at, false, &field.number); break;
      case 'x': ok = Hexadecimal(text, &at, width, &field.number); break;
      case 's': {
        std::size_t literal = 0;
        while (f[literal] != '\0' && f[literal] != '%') ++literal;
        if (literal == 0) {
          ok = *f == '\0';  // the rest of the line; a %s right before a conversion is not read
          at = text.size();
        } else {
          const std::size_t next = text.find(f, at, literal);
          ok = next != std::string::npos;
          at = ok ? next : at;
        }
        break;
      }
      default: break;
    }
    if (!ok) return false;
    field.text = text.substr(start, at - start);
    fields->push_back(std::move(field));
  }
  return at == text.size();
}

}  // namespace replay
