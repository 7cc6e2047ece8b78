/*
 * Matches names against shell-style patterns and expands such patterns over the file system. A
 * pattern is compiled into tokens, which are then run over a name. Expansion first checks each
 * element between slashes, then works from the last slash back: the folder part is expanded by
 * recursion, and every folder found is listed and filtered by the last element. Tokens hold views
 * into the pattern text, so that text must outlive them.
 */
#include "utils/glob.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "utils/file.h"
#include "utils/path.h"
#include "utils/unique_fd.h"
#include "utils/utf8.h"

namespace mirebeck::utils {

namespace {

struct Range {
  char32_t lo;
  char32_t hi;
};

// One pattern element; every kind but Star consumes exactly one character.
struct Token {
  enum class Kind { Literal, Any, Star, Class } kind;
  std::string_view literal;   // the bytes of one character (Literal)
  bool negated = false;       // Class
  std::vector<Range> ranges;  // Class
};

// The sentinel is kept as the cause, so callers can test for kBadPattern whatever the reason text
// says.
Error badPattern(std::string_view why) {
  return Error::Wrapped(fmt::format("{}: {}", kBadPattern.text, why), Error::From(kBadPattern));
}

// A character of a class: a plain character or a backslash escape. A bare
// "-" or "]" where a character is due, or the end of the pattern, is an error.
Result<char32_t> classChar(std::string_view p, std::size_t& i) {
  if (i >= p.size()) return badPattern("unclosed character class");
  if (p[i] == '-' || p[i] == ']') return badPattern("character missing in class");
  if (p[i] == '\\') {
    ++i;
    if (i >= p.size()) return badPattern("unclosed character class");
  }
  const DecodedRune d = DecodeRune(p, i);
  i += d.size;
  // A class still needs its closing bracket, so ending here is an error. Success therefore means
  // that p[i] is readable, which compile relies on when it looks for "-".
  if (i >= p.size()) return badPattern("unclosed character class");
  return d.rune;
}

Result<std::vector<Token>> compile(std::string_view p) {
  std::vector<Token> out;
  std::size_t i = 0;
  while (i < p.size()) {
    const char c = p[i];
    if (c == '*') {
      ++i;
      // A run of stars matches the same names as one star, so it becomes a single token.
      if (out.empty() || out.back().kind != Token::Kind::Star) out.push_back({Token::Kind::Star, {}, false, {}});
      continue;
    }
    if (c == '?') {
      ++i;
      out.push_back({Token::Kind::Any, {}, false, {}});
      continue;
    }
    if (c == '[') {
      ++i;
      Token t{Token::Kind::Class, {}, false, {}};
      if (i < p.size() && (p[i] == '^' || p[i] == '!')) {
        t.negated = true;
        ++i;
      }
      while (true) {
        // The bracket closes the class only after at least one range; "[]" goes on to classChar
        // and is refused.
        if (i < p.size() && p[i] == ']' && !t.ranges.empty()) {
          ++i;
          break;
        }
        auto lo = classChar(p, i);
        if (!lo.ok()) return lo.error();
        char32_t hi = *lo;
        if (p[i] == '-') {
          ++i;
          auto h = classChar(p, i);
          if (!h.ok()) return h.error();
          hi = *h;
        }
        // A single character is stored as a range of one. A reversed range such as "z-a" is
        // accepted and contains nothing.
        t.ranges.push_back({*lo, hi});
      }
      out.push_back(std::move(t));
      continue;
    }
    if (c == '\\') {
      ++i;
      if (i >= p.size()) return badPattern("trailing backslash");
    }
    const DecodedRune d = DecodeRune(p, i);
    // Counting a size of 0 as one byte makes sure that i advances and the loop ends.
    const std::size_t size = d.size == 0 ? 1 : d.size;
    out.push_back({Token::Kind::Literal, p.substr(i, size), false, {}});
    i += size;
  }
  return out;
}

bool matchesOne(const Token& t, std::string_view name, std::size_t pos, const DecodedRune& d) {
  switch (t.kind) {
    case Token::Kind::Literal: return name.substr(pos, d.size) == t.literal;
    case Token::Kind::Any: return d.rune != U'/';
    case Token::Kind::Class: {
      bool in = false;
      for (const Range& r : t.ranges) {
        if (r.lo <= d.rune && d.rune <= r.hi) {
          in = true;
          break;
        }
      }
      // For 'b' against [^a], in is false and negated is true, so it matches. Unlike "?" and "*",
      // a class makes no exception for '/'.
      return in != t.negated;
    }
    case Token::Kind::Star: return false;
  }
  return false;
}

// Runs the pattern as a set of live positions over the name, one character
// at a time: linear in name length times pattern length, no backtracking.
bool matchTokens(const std::vector<Token>& tokens, std::string_view name) {
  const std::size_t n = tokens.size();
  std::vector<char> live(n + 1, 0), next(n + 1, 0);
  // A star may match nothing, so the position after a live star is live as well. Going upwards
  // lets one pass carry this through to the end.
  auto close = [&](std::vector<char>& set) {
    for (std::size_t t = 0; t < n; ++t) {
      if (set[t] && tokens[t].kind == Token::Kind::Star) set[t + 1] = 1;
    }
  };
  // live[t] means that the first t tokens can match the name read so far. With "a*" and "ab", 'a'
  // makes 1 live and closing adds 2; 'b' keeps the star at 1, closing adds 2 again, and live[2] is
  // a match.
  live[0] = 1;
  close(live);
  std::size_t pos = 0;
  while (pos < name.size()) {
    const DecodedRune d = DecodeRune(name, pos);
    std::fill(next.begin(), next.end(), 0);
    bool any = false;
    for (std::size_t t = 0; t < n; ++t) {
      if (!live[t]) continue;
      if (tokens[t].kind == Token::Kind::Star) {
        // A star stays where it is after taking a character, while other tokens move on by one.
        if (d.rune != U'/') next[t] = any = true;
      } else if (matchesOne(tokens[t], name, pos, d)) {
        next[t + 1] = any = true;
      }
    }
    if (!any) return false;
    close(next);
    live.swap(next);
    pos += d.size;
  }
  return live[n] != 0;
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// Appends the matches of one path element inside dir to out.
void globDir(const std::string& dir, const std::vector<Token>& element, std::vector<std::string>& out) {
  auto st = Stat(dir);
  // A folder that is missing, unreadable or not a folder adds no matches and is no error, so one
  // bad folder does not stop the expansion.
  if (!st.ok() || !S_ISDIR(st->st_mode)) return;
  auto entries = ReadDirSorted(dir);
  if (!entries.ok()) return;
  for (const DirEntry& e : *entries) {
    if (matchTokens(element, e.name)) out.push_back(JoinPath(dir, e.name));
  }
}

Result<std::vector<std::string>> globChecked(std::string_view pattern) {
  std::vector<std::string> out;
  if (!HasGlobMeta(pattern)) {
    // Lstat lets a dangling link count as a match.
    if (Lstat(std::string(pattern)).ok()) out.emplace_back(pattern);
    return out;
  }
  const std::size_t slash = pattern.rfind('/');
  std::string_view dir = slash == std::string_view::npos ? std::string_view() : pattern.substr(0, slash + 1);
  const std::string_view file = slash == std::string_view::npos ? pattern : pattern.substr(slash + 1);
  if (dir.empty()) {
    dir = ".";
  } else if (dir.size() > 1) {
    // The trailing slash is dropped, so "a/b*" searches "a", but a lone "/" stays as the root.
    dir.remove_suffix(1);
  }
  auto element = compile(file);
  if (!element.ok()) return element.error();
  if (!HasGlobMeta(dir)) {
    globDir(std::string(dir), *element, out);
    return out;
  }
  // The directory part holds patterns too: expand it first, one level up.
  auto dirs = globChecked(dir);
  if (!dirs.ok()) return dirs.error();
  for (const std::string& d : *dirs) globDir(d, *element, out);
  return out;
}

}  // namespace

bool HasGlobMeta(std::string_view pattern) {
  // The backslash counts too, since an escaped name must go through compile to lose its escapes.
  return pattern.find_first_of("*?[\\") != std::string_view::npos;
}

Status CheckGlobPattern(std::string_view pattern) {
  auto tokens = compile(pattern);
  if (!tokens.ok()) return tokens.error();
  return Status::Ok();
}

Result<bool> GlobMatch(std::string_view pattern, std::string_view name) {
  auto tokens = compile(pattern);
  if (!tokens.ok()) return tokens.error();
  return matchTokens(*tokens, name);
}

Result<std::vector<std::string>> Glob(std::string_view pattern) {
  // Check every element up front, so that a malformed pattern is reported
  // whatever exists on disk.
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = pattern.find('/', start);
    const std::string_view element =
        pattern.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // Elements are cut at each slash even inside brackets, so "[a/b]" fails here as an unclosed
    // class. Empty elements, as before a leading slash, pass.
    Status ok = CheckGlobPattern(element);
    if (!ok.ok()) return ok.error();
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return globChecked(pattern);
}

Result<std::vector<DirEntry>> ReadDirSorted(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.Valid()) return Error::FromErrno(errno, "open " + path);
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd.Get()));
  if (!dir) return Error::FromErrno(errno, "open " + path);
  // Released only after fdopendir succeeds: before that fd must still close the descriptor, and
  // afterwards closedir does, so it is closed once.
  fd.Release();  // owned by dir from here
  std::vector<DirEntry> out;
  while (true) {
    // readdir returns null both at the end and on failure; clearing errno before each call tells
    // them apart.
    errno = 0;
    const struct dirent* e = ::readdir(dir.get());
    if (e == nullptr) {
      if (errno != 0) return Error::FromErrno(errno, "read directory " + path);
      break;
    }
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    DirEntry entry{std::string(name), e->d_type == DT_DIR};
    // Some file systems do not report a type. Links are not followed, so a link to a folder has
    // isDir false here as it does with a reported type.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // gone since it was listed
      } else {
        entry.isDir = S_ISDIR(st.st_mode);
      }
    }
    out.push_back(std::move(entry));
  }
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

}  // namespace mirebeck::utils
