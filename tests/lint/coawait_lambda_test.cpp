// Keeps lambdas out of co_await expressions in our sources.
//
// GCC 12 destroys a lambda that is created inside the full-expression of a co_await twice, so
// whatever it captured (an executor, a shared_ptr, a string) is destroyed twice. Build the lambda,
// or the awaitable that takes it, in a statement of its own and co_await the named result. This scanner finds the pattern in every C++
// file of the tree; it reads the code only (comments and the insides of literals are blanked).
#include "lint/source_tree.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace corvana::lint {
namespace {

// `text` with comments and the contents of string and character literals (raw strings included)
// replaced by spaces; line breaks are kept so that offsets map to the same lines.
std::string code_only(std::string_view text) {
  std::string out(text);
  auto blank = [&](size_t from, size_t to) {
    for (size_t i = from; i < to && i < out.size(); ++i) {
      if (out[i] != '\n') out[i] = ' ';
    }
  };
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
      size_t end = text.find('\n', i);
      if (end == std::string_view::npos) end = text.size();
      blank(i, end);
      i = end;
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      size_t end = text.find("*/", i + 2);
      end = end == std::string_view::npos ? text.size() : end + 2;
      blank(i, end);
      i = end;
    } else if (c == 'R' && i + 1 < text.size() && text[i + 1] == '"' &&
               (i == 0 || !(std::isalnum(static_cast<unsigned char>(text[i - 1])) || text[i - 1] == '_'))) {
      const size_t open = text.find('(', i + 2);
      if (open == std::string_view::npos) return out;
      const std::string close = ")" + std::string(text.substr(i + 2, open - i - 2)) + "\"";
      size_t end = text.find(close, open);
      end = end == std::string_view::npos ? text.size() : end + close.size();
      blank(i + 2, end - 1);
      i = end;
    } else if (c == '"' || (c == '\'' && !(i > 0 && std::isxdigit(static_cast<unsigned char>(text[i - 1]))))) {
      // A quote after a hex digit is a digit separator (1'000), not a character literal.
      size_t j = i + 1;
      while (j < text.size() && text[j] != c && text[j] != '\n') j += text[j] == '\\' ? 2 : 1;
      blank(i + 1, j);
      i = j + 1;
    } else {
      ++i;
    }
  }
  return out;
}

bool is_word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

bool is_open(char c) { return c == '(' || c == '[' || c == '{'; }
bool is_close(char c) { return c == ')' || c == ']' || c == '}'; }

// The part of the full-expression around the `co_await` at `at`: back to the statement boundary
// before it and on to the `;` after it (or to a bracket that closes around it, as in `if (...)`).
std::pair<size_t, size_t> full_expression(const std::string& code, size_t at) {
  size_t begin = at;
  int depth = 0;
  while (begin > 0) {
    const char c = code[begin - 1];
    if (is_close(c)) {
      ++depth;
    } else if (is_open(c)) {
      if (depth == 0 && c == '{') break;  // the block the statement is in
      if (depth > 0) --depth;
    } else if (depth == 0 && (c == ';' || c == '}')) {
      break;
    }
    --begin;
  }
  size_t end = at;
  depth = 0;
  while (end < code.size()) {
    const char c = code[end];
    if (is_open(c)) {
      ++depth;
    } else if (is_close(c)) {
      if (depth == 0) break;
      --depth;
    } else if (depth == 0 && c == ';') {
      break;
    }
    ++end;
  }
  return {begin, end};
}

// The offset of a lambda introducer `[...]` in code[begin, end), followed by `(`, `{`, `<` or
// `mutable`; npos when there is none. A `[` right after a name, `)`, `]` or `>` is a subscript or a
// structured binding, and `[[` starts an attribute.
size_t find_lambda(const std::string& code, size_t begin, size_t end) {
  for (size_t i = begin; i < end; ++i) {
    if (code[i] != '[') continue;
    if (i + 1 < end && code[i + 1] == '[') {
      ++i;
      continue;
    }
    size_t p = i;
    while (p > begin && std::isspace(static_cast<unsigned char>(code[p - 1]))) --p;
    if (p > begin) {
      const char before = code[p - 1];
      if (is_word_char(before) || before == ')' || before == ']' || before == '>') continue;
    }
    int depth = 0;
    size_t close = i;
    for (; close < end; ++close) {
      if (code[close] == '[') ++depth;
      if (code[close] == ']' && --depth == 0) break;
    }
    size_t next = close + 1;
    while (next < end && std::isspace(static_cast<unsigned char>(code[next]))) ++next;
    if (next >= end) continue;
    if (code[next] == '(' || code[next] == '{' || code[next] == '<' || code.compare(next, 7, "mutable") == 0) return i;
  }
  return std::string::npos;
}

// The 1-based lines of the co_await expressions in `text` that create a lambda.
std::vector<int> lambda_in_coawait_lines(std::string_view text) {
  const std::string code = code_only(text);
  std::vector<int> lines;
  constexpr std::string_view kWord = "co_await";
  for (size_t at = code.find(kWord); at != std::string::npos; at = code.find(kWord, at + kWord.size())) {
    if (at > 0 && is_word_char(code[at - 1])) continue;
    if (at + kWord.size() < code.size() && is_word_char(code[at + kWord.size()])) continue;
    auto [begin, end] = full_expression(code, at);
    if (find_lambda(code, begin, end) == std::string::npos) continue;
    const int line = 1 + static_cast<int>(std::count(code.begin(), code.begin() + static_cast<long>(at), '\n'));
    if (lines.empty() || lines.back() != line) lines.push_back(line);
  }
  return lines;
}

const FinderCase kCases[] = {
    // Found
    {"lambda argument", "co_return co_await run(ex, [ex](auto h) { h(); }, token);", {1}},
    {"captureless lambda", "auto r = co_await ensure(p,\n  [](const P& p) { return T{p}; });", {1}},
    {"lambda before the co_await", "auto r = wrap([x] { return x; }) + co_await op();", {1}},
    {"mutable lambda", "co_await post(ex, [v = std::move(v)] mutable { use(v); });", {1}},
    {"in a condition", "if (!co_await check([&] { return ok; })) return;", {1}},
    // Not found
    {"named first", "auto op = run(ex, [ex](auto h) { h(); });\nco_return co_await std::move(op);", {}},
    {"lambda body awaits", "auto f = [x]() -> awaitable<void> { co_await x.op(); };", {}},
    {"subscript", "auto v = co_await get(items[i], table[key](1));", {}},
    {"structured binding", "auto [ec, n] = co_await ws.async_write(buffer(t), kTuple);", {}},
    {"attribute", "[[maybe_unused]] auto r = co_await op();", {}},
    {"comment", "co_await op(); // not [x](y) here\n/* nor [z]{} */", {}},
    {"string", R"cc(co_await send("[x](y)", '[');)cc", {}},
    {"raw string", "co_await send(R\"x([y](z){})x\");", {}},
    {"previous statement", "call([x] { f(x); });\nco_await op();", {}},
    {"other word", "my_co_await([x] { f(x); });", {}},
};

TEST(CoawaitLambda, ScannerFindsLambdasInsideCoawaitExpressionsOnly) {
  expect_finder_cases(kCases, lambda_in_coawait_lines);
}

TEST(CoawaitLambda, NoSourceCreatesALambdaInsideACoawaitExpression) {
  const auto scanned = for_each_source({"src", "tests", "bench"}, [](const auto& path, const std::string& text) {
    for (int line : lambda_in_coawait_lines(text)) {
      ADD_FAILURE() << path.string() << ":" << line
                    << ": a lambda is created inside a co_await expression; build it in a statement of its own";
    }
  });
  EXPECT_GT(scanned, 100u);
}

}  // namespace
}  // namespace corvana::lint
