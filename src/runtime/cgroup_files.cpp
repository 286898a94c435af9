/*
 * Parses cgroup text and lists the directories to search. The two lookup functions share one line
 * walker and stop at the first matching line with a non-empty path; file_text() supplies raw text
 * and whole_number() turns a short value into an integer. Unreadable or unsuitable input gives
 * nullopt.
 */
#include "runtime/cgroup_files.hpp"

#include <charconv>
#include <fstream>

namespace exlatent::runtime::cgroup {

namespace {

// The "ID:CONTROLLERS:PATH" lines of /proc/self/cgroup, one at a time, until
// fn returns true.
template <class Fn>
void for_each_cgroup_line(std::string_view text, Fn fn) {
  while (!text.empty()) {
    const std::size_t eol = text.find('\n');
    const std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
    const std::size_t first = line.find(':');
    if (first == std::string_view::npos) continue;
    // Only the first two colons separate fields, so a path may itself contain colons.
    const std::size_t second = line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    if (fn(line.substr(first + 1, second - first - 1), trimmed(line.substr(second + 1)))) return;
  }
}

bool lists(std::string_view controllers, std::string_view controller) {
  while (!controllers.empty()) {
    const std::size_t comma = controllers.find(',');
    // Whole names are compared: "cpu" is found in "cpu,cpuacct" but not in "cpuacct".
    if (controllers.substr(0, comma) == controller) return true;
    if (comma == std::string_view::npos) break;
    controllers.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

std::string_view trimmed(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<std::int64_t> whole_number(std::string_view s) {
  s = trimmed(s);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
  // Trailing text, overflow and empty input fail, so "max" and "12 34" give nullopt, while "-1"
  // gives -1.
  if (error != std::errc{} || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return value;
}

std::optional<std::string> file_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  // The buffer has a fixed size because files under /proc report a size of 0; a shorter file just
  // ends the read early, and gcount() tells how much arrived.
  std::string text(1 << 16, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

std::optional<std::string> unified_cgroup(std::string_view proc_self_cgroup) {
  std::optional<std::string> found;
  for_each_cgroup_line(proc_self_cgroup, [&](std::string_view controllers, std::string_view path) {
    if (!controllers.empty() || path.empty()) return false;
    found = std::string(path);
    return true;
  });
  return found;
}

std::optional<std::string> controller_cgroup(std::string_view proc_self_cgroup,
                                             std::string_view controller) {
  std::optional<std::string> found;
  for_each_cgroup_line(proc_self_cgroup, [&](std::string_view controllers, std::string_view path) {
    if (!lists(controllers, controller) || path.empty()) return false;
    found = std::string(path);
    return true;
  });
  return found;
}

std::vector<std::filesystem::path> cgroup_and_ancestors(const std::filesystem::path& mount,
                                                        const std::string& path) {
  std::vector<std::filesystem::path> dirs;
  // The root is dropped because joining an absolute path would discard the mount. For mount /m and
  // path /a/b the results are /m/a/b, /m/a and the mount; path / gives the mount alone.
  std::filesystem::path p = std::filesystem::path(path).relative_path();
  for (;;) {
    dirs.push_back(mount / p);
    if (p.empty()) break;
    p = p.parent_path();
  }
  return dirs;
}

}  // namespace exlatent::runtime::cgroup
