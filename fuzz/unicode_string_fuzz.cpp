// Drives random sequences of string operations on QALUnicodeString, in narrow
// and UTF-16 storage, against a plain std::u16string holding what the text
// must be. The model is written from the operations' rules on its own, and
// its case mapping asks glibc's C.UTF-8 locale directly. After every step the
// string must read as the model, answers must agree, and a copy taken before
// a change must keep its text (copies share until one changes).
#include <locale.h>
#include <wctype.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Sysweld/QALSysTS00.m/qal_unicode_char.h"
#include "Sysweld/QALSysTS00.m/qal_unicode_string.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool More() const { return at_ < size_; }
  std::uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  // A small signed number, mostly inside a short text, sometimes far off.
  std::int32_t Index() {
    const std::uint8_t b = Byte();
    switch (b >> 5) {
      case 0:
        return -static_cast<std::int32_t>(b & 7);
      case 1:
        return INT32_MAX - (b & 7);
      case 2:
        return INT32_MIN + (b & 7);
      default:
        return b & 31;
    }
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// Characters that make matches, case changes and surrogate pairs likely.
const char16_t* const kPieces[] = {
    u"a",      u"b",      u"A",      u"/",          u" ",          u"\xE9",   u"\xC9", u"\U0001F600",
    u"\U00010400", u"\U00010428", u"\xD800", u"\xDC00", u"\x130", u"\x131", u"\xDF", u"?",
};

std::u16string Text(Input& in) {
  std::u16string text;
  const int count = in.Byte() % 12;
  for (int i = 0; i < count; ++i) text += kPieces[in.Byte() % 16];
  return text;
}

// Narrow strings hold UTF-8, so they get only well-formed text; the model is
// what the string reads as once built.
QALUnicodeString Make(Input& in, std::u16string& model) {
  const std::u16string text = Text(in);
  QALUnicodeString wide(text.data(), static_cast<std::int32_t>(text.size()));
  if (in.Byte() & 1) {
    model = text;
    return wide;
  }
  const std::string utf8 = wide.ToStdString();
  QALUnicodeString narrow(utf8.data(), static_cast<std::int32_t>(utf8.size()));
  model = std::u16string(narrow.UTF16View());
  return narrow;
}

bool High(char32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool Low(char32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Code point at i and its units; a high surrogate pairs only with a low one.
char32_t At(const std::u16string& s, std::size_t i, std::size_t& units) {
  units = 1;
  if (High(s[i]) && i + 1 < s.size() && Low(s[i + 1])) {
    units = 2;
    return 0x10000 + ((char32_t(s[i]) - 0xD800) << 10) + (char32_t(s[i + 1]) - 0xDC00);
  }
  return s[i];
}

std::u16string Encode(char32_t c) {
  if (c < 0x10000) return std::u16string(1, static_cast<char16_t>(c));
  c -= 0x10000;
  return {static_cast<char16_t>(0xD800 + (c >> 10)), static_cast<char16_t>(0xDC00 + (c & 0x3FF))};
}

locale_t CLocale() {
  static locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return locale;
}

char32_t Lower(char32_t c) { return towlower_l(c, CLocale()); }
char32_t Upper(char32_t c) { return towupper_l(c, CLocale()); }

std::u16string ModelCase(const std::u16string& s, bool upper) {
  std::u16string out;
  for (std::size_t i = 0, units = 0; i < s.size(); i += units) {
    const char32_t c = At(s, i, units);
    const std::u16string mapped = Encode(upper ? Upper(c) : Lower(c));
    out += mapped.size() > units ? s.substr(i, units) : mapped;
  }
  return out;
}

std::int32_t ModelSearch(const std::u16string& s, const std::u16string& p, std::int64_t start, int direction) {
  const std::int64_t n = s.size(), m = p.size();
  if (start < 0 || start >= n || m <= 0 || m > n) return -1;
  if (direction == 1) {
    for (std::int64_t i = start; i <= n - m; ++i) {
      if (s.compare(i, m, p) == 0) return static_cast<std::int32_t>(i);
    }
    return -1;
  }
  for (std::int64_t i = n - m - start; i >= 0; --i) {
    if (s.compare(i, m, p) == 0) return static_cast<std::int32_t>(i);
  }
  return -1;
}

std::u16string ModelSubstituteAll(const std::u16string& s, const std::u16string& p, const std::u16string& r) {
  if (p.empty()) return s;
  std::u16string out;
  std::size_t i = 0;
  while (i < s.size()) {
    if (s.compare(i, p.size(), p) == 0 && i + p.size() <= s.size()) {
      out += r;
      i += p.size();
    } else {
      out += s[i++];
    }
  }
  return out;
}

std::u16string ModelTrim(const std::u16string& s, int mode, char32_t c) {
  if (c == 0) return s;
  std::u16string out;
  std::size_t units = 0;
  if (mode == 4) {
    for (std::size_t i = 0; i < s.size(); i += units) {
      if (At(s, i, units) != c) out += s.substr(i, units);
    }
    return out;
  }
  std::size_t begin = 0, end = s.size();
  if (mode & 1) {
    while (begin < end && At(s, begin, units) == c) begin += units;
  }
  if (mode & 2) {
    while (end > begin) {
      std::size_t last = end - 1;
      if (end - begin >= 2 && Low(s[end - 1]) && High(s[end - 2])) last = end - 2;
      if (At(s.substr(0, end), last, units) != c) break;
      end = last;
    }
  }
  return s.substr(begin, end - begin);
}

int ModelCompareNoCase(const std::u16string& a, const std::u16string& b) {
  if (a.empty() || b.empty()) return a.empty() && b.empty() ? 2 : 0;
  int result = 2;
  std::size_t i = 0, j = 0, ua = 0, ub = 0;
  while (i < a.size() && j < b.size()) {
    const char32_t x = At(a, i, ua), y = At(b, j, ub);
    if (x != y) {
      if (Lower(x) != Lower(y)) return 0;
      result = 1;
    }
    i += ua;
    j += ub;
  }
  return i == a.size() && j == b.size() ? result : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = ZYLStringCaseBuildTables("C.UTF-8");
  (void)ready;
  Input in(data, size);
  std::u16string model;
  QALUnicodeString s = Make(in, model);
  // Replacing every match can multiply the length by twenty at each step,
  // so a run of steps would build texts of gigabytes that the character by
  // character model takes minutes over; the sequence ends once the text is
  // long (the string's own limits are checked by its unit tests).
  constexpr std::size_t kLongText = std::size_t{1} << 14;
  for (int step = 0; step < 64 && in.More() && model.size() <= kLongText; ++step) {
    const QALUnicodeString before = s;  // must keep its text whatever s does
    const std::u16string beforeModel = model;
    std::u16string argument;
    const QALUnicodeString other = Make(in, argument);
    const std::uint8_t op = in.Byte() % 15;
    const std::int32_t start = in.Index();
    const std::int32_t count = in.Index();
    switch (op) {
      case 0:
        Check(s.Search(other, start, 1) == ModelSearch(model, argument, start, 1));
        Check(s.Find(other, start) == ModelSearch(model, argument, start, 1));
        break;
      case 1:
        Check(s.Search(other, start, count) == ModelSearch(model, argument, start, count));
        break;
      case 2: {
        std::u16string replacement;
        const QALUnicodeString with = Make(in, replacement);
        const std::int32_t at = ModelSearch(model, argument, 0, 1);
        Check(s.SubstituteFirst(other, with) == at);
        if (at >= 0) {
          model = model.substr(0, at) + replacement + model.substr(at + argument.size());
          Check(s.IsEmpty() || s.IsWideStorage());  // the empty text is the shared one
        }
        break;
      }
      case 3: {
        std::u16string replacement;
        const QALUnicodeString with = Make(in, replacement);
        s.SubstituteAll(other, with);
        model = ModelSubstituteAll(model, argument, replacement);
        break;
      }
      case 4:
        s.Splice(start, count, other);
        if (start >= 0 && count >= 0 && std::int64_t{start} + count <= std::int64_t(model.size())) {
          model = model.substr(0, start) + argument + model.substr(start + count);
          Check(s.IsEmpty() || s.IsWideStorage());  // the empty text is the shared one
        }
        break;
      case 5:
        s.Insert(start, other);
        if (start >= 0 && static_cast<std::size_t>(start) <= model.size()) {
          model.insert(start, argument);
          Check(s.IsEmpty() || s.IsWideStorage());  // the empty text is the shared one
        }
        break;
      case 6: {
        const QALUnicodeString slice = s.Slice(start, count);
        const bool inside = !model.empty() && start >= 0 && count > 0 &&
                            std::int64_t{start} + count <= std::int64_t(model.size());
        Check(slice.UTF16View() == (inside ? model.substr(start, count) : std::u16string()));
        Check(!inside || slice.IsWideStorage());
        break;
      }
      case 7: {
        const std::int32_t mode = in.Byte() % 6;
        std::size_t units = 0;
        const char32_t c = argument.empty() ? 0 : At(argument, 0, units);
        const QALUnicodeString trimmed = s.Trim(mode, QALUnicodeChar(static_cast<unsigned int>(c)));
        Check(trimmed.UTF16View() == ModelTrim(model, mode, c));
        break;
      }
      case 8:
        s.Clear();
        model.clear();
        break;
      case 9: {
        std::size_t units = 0;
        const char32_t c = argument.empty() ? 0 : At(argument, 0, units);
        s.AppendChar(QALUnicodeChar(static_cast<unsigned int>(c)));
        if (c != 0) {
          model += Encode(c);
          Check(s.IsEmpty() || s.IsWideStorage());  // the empty text is the shared one
        }
        break;
      }
      case 10: {
        std::size_t units = 0;
        const char32_t expected =
            (start >= 0 && static_cast<std::size_t>(start) < model.size()) ? At(model, start, units) : 0;
        Check(s[start].GetCode() == expected);
        break;
      }
      case 11:
      case 12: {
        const bool wide = s.IsWideStorage();
        op == 11 ? s.MakeLower() : s.MakeUpper();
        model = ModelCase(model, op == 12);
        Check(s.IsWideStorage() == wide);
        // A text already in that case keeps its representation.
        if (model == beforeModel) Check(wide ? s.WCharPtr() == before.WCharPtr() : s.CharPtr() == before.CharPtr());
        break;
      }
      case 13:
        Check(s.CompareNoCase(other) == ModelCompareNoCase(model, argument));
        Check(s.CompareNoCase(s) == 2);
        break;
      case 14:
        s = other;
        model = argument;
        break;
    }
    Check(s.UTF16View() == model);
    Check(s.GetLength() == static_cast<std::int32_t>(model.size()));
    Check(before.UTF16View() == beforeModel);
  }
  return 0;
}
