// Text helpers: UTF-8 is the form of every string in the program; UTF-16 appears only at the
// Windows API edge (`wide`/`narrow`) and in protocols that count UTF-16 units. Invalid input never
// fails: bad UTF-8 sequences and lone surrogates become U+FFFD.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tolvo::base {

inline constexpr char32_t kReplacementChar = U'\uFFFD';

// Decodes the code point at s[pos] and advances pos; an invalid or truncated sequence, an
// overlong form, a surrogate or a value above U+10FFFF gives U+FFFD and consumes one byte.
char32_t decodeUtf8(std::string_view s, std::size_t& pos);
void appendUtf8(std::string& out, char32_t cp);

bool isValidUtf8(std::string_view s);
// The same text with every invalid sequence replaced by U+FFFD.
std::string sanitizeUtf8(std::string_view s);

std::u16string toUtf16(std::string_view utf8);
std::string toUtf8(std::u16string_view utf16);
std::u32string toUtf32(std::string_view utf8);
std::string toUtf8(std::u32string_view utf32);

// wchar_t strings for the Windows API (UTF-16 there, UTF-32 where wchar_t is 32 bits).
std::wstring wide(std::string_view utf8);
std::string narrow(std::wstring_view w);

// Number of code points (each invalid byte counts as one).
std::size_t countCodePoints(std::string_view s);
// The first n code points of s, invalid sequences replaced by U+FFFD.
std::string cutCodePoints(std::string_view s, std::size_t n);

// ASCII white space (space, \t, \n, \v, \f, \r) removed from both ends.
std::string_view trimSpace(std::string_view s);
// Splits at `sep` and trims each piece; empty pieces are kept (callers decide).
std::vector<std::string> splitTrim(std::string_view s, char sep);

std::string toLowerAscii(std::string_view s);
// Equal ignoring ASCII case.
bool equalFold(std::string_view a, std::string_view b);
bool startsWithFold(std::string_view s, std::string_view prefix);

// One argument quoted for a Windows command line so that CommandLineToArgvW (and the C runtime)
// gives it back unchanged: an empty argument becomes "", an argument with a space, tab or
// double quote is wrapped in double quotes, a double quote inside becomes \" and backslashes
// that precede a quote or the closing quote are doubled. Others pass unchanged.
std::string quoteWindowsArg(std::string_view arg);
// Every argument quoted and joined with single spaces (the program path first).
std::string joinWindowsArgs(const std::vector<std::string>& args);
// The reverse, for tests and for reading a command line: the C runtime's splitting rules.
std::vector<std::string> splitWindowsArgs(std::string_view cmdline);

}  // namespace tolvo::base
