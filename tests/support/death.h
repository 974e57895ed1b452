#ifndef PKT_SM_TESTS_SUPPORT_DEATH_H
#define PKT_SM_TESTS_SUPPORT_DEATH_H

// Death tests match our diagnostic line, whose condition texts are full of
// regex metacharacters ("->", "*", "(", "&&"). These helpers quote them.

#include <string>
#include <string_view>

namespace test_support {

inline std::string quote_re(std::string_view s)
{
  std::string out;
  out.reserve(s.size() * 2);
  for (char c : s) {
    switch (c) {
      case '\\':
      case '^':
      case '$':
      case '.':
      case '|':
      case '?':
      case '*':
      case '+':
      case '(':
      case ')':
      case '[':
      case ']':
      case '{':
      case '}': out.push_back('\\'); [[fallthrough]];
      default: out.push_back(c);
    }
  }
  return out;
}

// Matches "Assertion '<cond>' failed." as the check writes it.
inline std::string assertion_re(std::string_view cond)
{
  return quote_re(std::string("Assertion '") + std::string(cond) + "' failed.");
}

}  // namespace test_support

#endif
