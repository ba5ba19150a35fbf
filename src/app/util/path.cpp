/*
 * Lexical path helpers built on CleanPath, which splits on '/', resolves '.' and '..' with a stack
 * of elements and rejoins them. JoinPath and DirName clean their results through it, while
 * BaseName and Extension only slice the input.
 */
#include "app/util/path.hpp"

#include <vector>

namespace util {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> elems;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view e = path.substr(i, j - i);
    i = j + 1;
    // Empty elements come from repeated or trailing slashes: "a//b/" yields "a", "", "b", "".
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      // A ".." on top of the stack is kept rather than popped, so "../../a" keeps both; a rooted
      // path drops ".." at the root: "/../a" → "/a".
      if (!elems.empty() && elems.back() != "..") {
        elems.pop_back();
      } else if (!rooted) {
        elems.push_back(e);  // a relative path keeps its leading ".."
      }
      continue;
    }
    elems.push_back(e);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < elems.size(); ++k) {
    if (k > 0) out += '/';
    out += elems[k];
  }
  // Everything cancelled out: "a/.." → "."; a rooted result already holds "/".
  return out.empty() ? "." : out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string s(a);
  s += '/';
  s += b;
  return CleanPath(s);
}

std::string DirName(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // Keeping the slash makes a root-level file give "/": "/x" → "/" rather than an empty text.
  return CleanPath(path.substr(0, slash + 1));
}

std::string_view BaseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view Extension(std::string_view path) {
  const std::string_view base = BaseName(path);
  const size_t dot = base.rfind('.');
  // The dot is searched in the base only, so "a.b/c" has none; "x.tar.gz" gives ".gz" and
  // ".bashrc" gives the whole name.
  return dot == std::string_view::npos ? std::string_view() : base.substr(dot);
}

}  // namespace util
